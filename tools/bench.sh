#!/usr/bin/env bash
# Benchmarks: sets up the machine, builds the default build folder, runs every benchmark the build
# lists (build/benchmarks.txt, written by benchmark_target() in cmake/Testing.cmake) and ends with
# the ratio lines they print.
#   BOOT_JOBS      cores to use for the build, and threads for the multi-threaded runs (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup-machine.sh
jobs=${BOOT_JOBS:-$(nproc)}
if [ -n "${BOOT_JOBS:-}" ] && [ -z "${DUMMY_BENCH_THREADS:-}" ]; then export DUMMY_BENCH_THREADS=$BOOT_JOBS; fi
cmake -S . -B build -G Ninja
cmake --build build -j "$jobs"
mapfile -t benchmarks < <(grep -v '^$' build/benchmarks.txt)
[ ${#benchmarks[@]} -gt 0 ] || { echo "bench: the build lists no benchmark"; exit 1; }
mkdir -p build/bench
for b in "${benchmarks[@]}"; do
  name=$(basename "$b")
  echo "bench $name: started"
  # The benchmarks' own reporters colour their tables; the log keeps plain text.
  "$b" 2>&1 | sed 's/\x1b\[[0-9;]*m//g' | tee "build/bench/$name.log"
  echo "bench $name: done"
done
echo "ratios:"
for b in "${benchmarks[@]}"; do
  name=$(basename "$b")
  grep -E '(^|[^[:alpha:]])ratios?([^[:alpha:]]|$)' "build/bench/$name.log" | sed "s|^|  $name: |" || true
done
