#!/usr/bin/env bash
# Runs the benchmarks on demand (never part of scripts/test.sh) and redraws
# the README's table and chart from their JSON output.
#
#   bash benchmarks/run_benchmarks.sh            # native + Wine, then report
#   bash benchmarks/run_benchmarks.sh --report   # only redraw from the JSON
#
# Native: build/bench-native (Release, no sanitizers; ZQ_BENCH_NATIVE_DIR
# names another), zq_queue_benchmark
# with ZQ_BENCH_REPETITIONS (3) interleaved repetitions; the JSON keeps the
# median of each. Windows: build/bench-win32 (ZQ_BENCH_WIN32_DIR), Release,
# zq_com_benchmark.exe under Wine in that build's prefix. Results go to benchmarks/results/ (native.json,
# wine.json, load.txt), the table to benchmarks/results/table.md and the chart
# to benchmarks/results/throughput.png (benchmarks/report.py, gnuplot).
#
# The machine's load spoils ratios: run when it is quiet; load.txt keeps the
# load averages before and after the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${ZQ_BENCH_OUT:-$root/benchmarks/results}
jobs=${ZQ_JOBS:-2}
mkdir -p "$out"

if [ "${1:-}" != "--report" ]; then
  bash "$root/scripts/setup.sh"
  native=${ZQ_BENCH_NATIVE_DIR:-$root/build/bench-native}
  win32=${ZQ_BENCH_WIN32_DIR:-$root/build/bench-win32}
  cmake -S "$root" -B "$native" -DCMAKE_BUILD_TYPE=Release -DZQ_BENCHMARKS=ON >/dev/null
  cmake --build "$native" -j"$jobs" --target zq_queue_benchmark >/dev/null
  cmake -S "$root" -B "$win32" -DCMAKE_BUILD_TYPE=Release -DZQ_BENCHMARKS=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >/dev/null
  cmake --build "$win32" -j"$jobs" --target zq_com_benchmark >/dev/null

  echo "before: $(uptime)" > "$out/load.txt"
  "$native/benchmarks/zq_queue_benchmark" \
    --benchmark_repetitions="${ZQ_BENCH_REPETITIONS:-3}" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_out="$out/native.json" --benchmark_out_format=json
  (cd "$win32" && "$root/cmake/wine-run.sh" benchmarks/zq_com_benchmark.exe \
     --rounds "${ZQ_BENCH_ROUNDS:-5}" --json "Z:${out//\//\\}\\wine.json")
  echo "after: $(uptime)" >> "$out/load.txt"
fi

python3 "$root/benchmarks/report.py" "$out"
bash "$root/scripts/setup.sh" --charts
gnuplot -e "datafile='$out/chart.dat'; outfile='$out/throughput.png'" \
  "$root/benchmarks/chart.gp"
echo "table: $out/table.md  chart: $out/throughput.png"
