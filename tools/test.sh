#!/usr/bin/env bash
# Runs every test: sets up the machine (tools/setup-machine.sh), then the host and freestanding build
# with its CTest suite (unit tests, link checks, QEMU boots), the host tests again under ASan and
# UBSan, then each fuzz target for a bounded time.
#   BOOT_JOBS      cores to use (default: all)
#   FUZZ_SECONDS   seconds per fuzz target (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup-machine.sh
jobs=${BOOT_JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-20}

cmake -S . -B build -G Ninja
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300

cmake -S . -B build-sanitize -G Ninja -DBOOT_SANITIZE=ON
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize -j "$jobs" --output-on-failure --timeout 300 -L host

cmake -S . -B build-fuzz -G Ninja -DBOOT_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build-fuzz -j "$jobs"
mapfile -t fuzzers < <(find build-fuzz -type f -executable -name 'fuzz_*' | sort)
if [ ${#fuzzers[@]} -gt 0 ]; then
  echo "fuzz: ${#fuzzers[@]} targets, ${fuzz_seconds} s each, $jobs at a time"
  mkdir -p build-fuzz/corpus
  printf '%s\n' "${fuzzers[@]}" | xargs -P "$jobs" -I{} sh -c '
    name=$(basename "$1"); mkdir -p build-fuzz/corpus/$name
    echo "fuzz $name: started"
    # Seeds kept in the tree (a tests/corpus/TARGET folder beside the target) start the run.
    seeds=$(find boot drivers platform -type d -path "*/tests/corpus/${name#fuzz_}" | head -n 1)
    # An input that runs longer than 10 s (a loop) ends the run as a failure.
    if "$1" -max_total_time='"$fuzz_seconds"' -timeout=10 -print_final_stats=0 build-fuzz/corpus/$name $seeds > build-fuzz/$name.log 2>&1; then
      echo "fuzz $name: ok"
    else
      echo "fuzz $name: FAILED"; tail -n 40 build-fuzz/$name.log; exit 1
    fi' _ {}
fi
echo "all tests passed"
