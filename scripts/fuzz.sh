#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (the fuzz preset, clang with address and undefined-
# behaviour sanitizers) and runs each over a copy of its seed corpus fuzz/corpus/<name>/ and a
# bounded number of fresh inputs. Fails on any finding (crash, sanitizer report, leak, timeout,
# memory blow-up). The repository is not modified: corpus growth and artifacts go to a
# temporary directory. Set VANTIK_FUZZ_BUILD=<dir> to build elsewhere than build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
need_packages clang libclang-rt-14-dev
need_packages cmake ninja-build libeigen3-dev libcli11-dev

runs=${VANTIK_FUZZ_RUNS:-100000}  # fresh inputs per target, at most
seconds=${VANTIK_FUZZ_SECONDS:-5}  # and at most this long per target
jobs=$(nproc 2>/dev/null || echo 2)

if [ -n "${VANTIK_FUZZ_BUILD:-}" ]; then
  build=$VANTIK_FUZZ_BUILD
  cmake --preset fuzz -B "$build" >/dev/null
  cmake --build "$build" -j "$jobs"
else
  build=build/fuzz
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
summary=()
for src in fuzz/*_fuzz.cpp; do
  target=$(basename "$src" .cpp)
  name=${target%_fuzz}
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  if [ -d "fuzz/corpus/$name" ]; then cp -R "fuzz/corpus/$name/." "$work/$name/corpus/"; fi
  log="$work/$name/log"
  exe="$build/fuzz/$target"
  if [ ! -x "$exe" ]; then
    echo "The fuzz target $exe was not built."
    exit 1
  fi
  if ! "$exe" -runs="$runs" -max_len=4096 -max_total_time="$seconds" -timeout=5 \
      -rss_limit_mb=1024 -malloc_limit_mb=256 -print_final_stats=1 \
      -artifact_prefix="$work/$name/artifacts/" "$work/$name/corpus" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "FUZZ FINDING in $target; the failing input:"
    ls -l "$work/$name/artifacts/"
    for f in "$work/$name/artifacts/"*; do [ -f "$f" ] && od -c "$f" | head -n 20; done
    exit 1
  fi
  count=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  summary+=("$target: ${count:-?} inputs")
done
printf '%s\n' "${summary[@]}"
echo "Fuzz targets ran without a finding."
