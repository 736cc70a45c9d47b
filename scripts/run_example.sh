#!/usr/bin/env bash
# Builds the programs (vantik_03_b and vantik) and runs the example job (examples/clock) for 240
# hours, or the hours given as the first argument, in a fresh working directory under run/, then
# prints a short summary.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/packages.sh
need_packages cmake g++ ninja-build libeigen3-dev libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev

hours=${1:-240}
cmake --preset release >/dev/null
cmake --build --preset release --target vantik_03_b vantik >/dev/null

work="$root/run/clock-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$work"
cp examples/clock/Params.txt examples/clock/States.txt examples/clock/LD.txt \
   examples/clock/Settings.txt examples/clock/clock.ops "$work"/
method=$(sed -n 's/^solver=//p' "$work/Settings.txt" | tail -n 1)
(cd "$work" && "$root/build/release/vantik_03_b" clock "$hours")

echo "Results in $work"
if [ -f "$work/ReturnMsg.txt" ]; then
  echo "The run reported:"
  cat "$work/ReturnMsg.txt"; echo
  [ -f "$work/Time.txt" ] || exit 1
fi

rows=$(wc -l < "$work/Time.txt")
echo "Method $method, $hours h simulated, $rows rows written (Time.txt, Data.txt, LD.txt)."
paste "$work/Time.txt" "$work/Data.txt" | awk -v tmax="$hours" '
  { t = $1
    for (k = 1; k <= 5; ++k) {
      v = $(k + 1); sum[k] += v; n[k]++
      if (n[k] == 1 || v < lo[k]) lo[k] = v
      if (n[k] == 1 || v > hi[k]) hi[k] = v
      if (t >= tmax - 24 && (!(k in pk) || v > pk[k])) { pk[k] = v; pt[k] = t }
    } }
  END {
    printf "%-7s %10s %10s %10s %22s\n", "state", "mean", "min", "max", "peak in the last day"
    for (k = 1; k <= 5; ++k)
      printf "%-7d %10.4f %10.4f %10.4f %13.2f h (ZT %.2f)\n", k, sum[k] / n[k], lo[k], hi[k], pt[k], pt[k] - 24 * int(pt[k] / 24)
  }'

if command -v gnuplot >/dev/null 2>&1; then
  paste "$work/Time.txt" "$work/Data.txt" > "$work/plot.dat"
  # The dark intervals of the job's light-dark schedule (a step table: light 0 from a row's time
  # to the next row's), shaded behind the curves; each curve named by its output code.
  shading=$(awk -v tmax="$hours" '
    $1 ~ /^[-+0-9.]/ { if (dark && $1 > from) { to = ($1 < tmax ? $1 : tmax)
                         if (to > from) printf "set object rect from %s, graph 0 to %s, graph 1 behind fc rgb \"#e4e4e4\" fs solid noborder\n", from, to }
                       dark = ($2 + 0 == 0); from = $1 }
    END { if (dark && from < tmax) printf "set object rect from %s, graph 0 to %s, graph 1 behind fc rgb \"#e4e4e4\" fs solid noborder\n", from, tmax }
  ' examples/clock/LD.txt)
  titles=$(awk 'NR <= 5 { printf "%s\"code %s\"", (NR > 1 ? " " : ""), $1 }' examples/clock/clock.ops)
  gnuplot <<GP
set terminal png size 1200,600
set output "$work/states.png"
set xlabel "time (h); dark intervals shaded"
set ylabel "level"
set xrange [0:$hours]
$shading
array names[5] = [$(echo "$titles" | sed 's/" "/", "/g')]
plot for [k=2:6] "$work/plot.dat" using 1:k with lines lw 1.5 title names[k-1]
GP
  rm -f "$work/plot.dat"
  echo "Plot of the first five output columns against time, dark intervals shaded: $work/states.png"
else
  echo "(Install gnuplot to get a plot of the states beside the results.)"
fi
