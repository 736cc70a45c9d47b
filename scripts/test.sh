#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds, and runs the whole test suite in the release build and
# in the sanitizer build, then the fuzz targets over their corpus; the sources must be
# clang-formatted and pass the static checks of .clang-tidy. Run from anywhere.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
need_packages cmake g++ ninja-build libeigen3-dev libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev \
  clang-format clang-tidy
# The Python module, its tests and the example notebook.
need_packages pybind11-dev python3-dev python3-numpy python3-pandas python3-pytest python3-distributed \
  python3-matplotlib jupyter-nbconvert python3-nbclient python3-ipykernel

echo "== formatting"
if git rev-parse --git-dir >/dev/null 2>&1; then
  git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
fi

jobs=$(nproc 2>/dev/null || echo 2)
for preset in release sanitize; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset tests"
  if [ "$preset" = sanitize ]; then
    # The private Slurm cluster's tests run in the release build: their timing follows Slurm's
    # own delays, and the same scan code runs under the sanitizers against stand-in programs.
    ctest --preset "$preset" -j "$jobs" -E "SlurmCluster|slurm_(start|stop)"
  else
    ctest --preset "$preset" -j "$jobs"
  fi
done

echo "== Python module tests (pytest) and the example notebook"
export PYTHONPATH="$(pwd)/build/release/python${PYTHONPATH:+:$PYTHONPATH}" VANTIK_BUILD="$(pwd)/build/release"
/usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests
if [ -f examples/clock.ipynb ]; then
  nb_out=$(mktemp -d)
  (cd examples && /usr/bin/python3 -m jupyter nbconvert --to notebook --execute clock.ipynb \
     --output-dir "$nb_out" --ExecutePreprocessor.timeout=300 --log-level=WARN)
  rm -rf "$nb_out"
fi

echo "== static checks (.clang-tidy) over src/"
# The sanitize build exports its compile commands (compile_commands.json).
tidy_log=$(mktemp)
if ! run-clang-tidy -p build/sanitize -j "$jobs" -quiet "$(pwd)/src/" >"$tidy_log" 2>&1; then
  grep -E "(warning|error):" "$tidy_log" || tail -n 40 "$tidy_log"
  rm -f "$tidy_log"
  echo "clang-tidy found problems in src/."
  exit 1
fi
rm -f "$tidy_log"

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzz targets"
  scripts/fuzz.sh
fi
echo "All tests passed."
