#!/usr/bin/env bash
# The image file is a function of its inputs: whoever signs or verifies it rebuilds it and compares bytes.
#   check_reproducible.sh WORK IMAGE PAYLOAD PLAN SHIM JOBS PLAN_ARGS... -- CMAKE_ARGS...
# 1. The payload planner, run with PLAN_ARGS (the image build's: the kernel and its options) under a
#    monotonic clock skewed one way and then the other (SHIM, LD_PRELOAD), writes PAYLOAD's bytes both
#    times: no choice of its follows a clock.
# 2. A second build folder (WORK/build, configured with CMAKE_ARGS: the main build's settings) builds
#    only the image target, and its image is IMAGE's bytes.
set -euo pipefail
work=$1 image=$2 payload=$3 plan=$4 shim=$5 jobs=$6
shift 6
plan_args=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do plan_args+=("$1"); shift; done
[ "${1:-}" = -- ] && shift
mkdir -p "$work"
status=0
for skew in up down; do
  CLOCK_SKEW=$skew LD_PRELOAD=$shim "$plan" "${plan_args[@]}" --out-payload "$work/payload_$skew.gz" \
    --out-ld "$work/payload_$skew.ld" > "$work/payload_$skew.log"
  if ! cmp -s "$work/payload_$skew.gz" "$payload"; then
    echo "payload_plan wrote another payload with the clock skewed $skew (see $work/payload_$skew.log):"
    grep 'won' "$work/payload_$skew.log" || true
    status=1
  fi
done
rm -rf "$work/build"
cmake -S "$(dirname "$0")/../.." -B "$work/build" -G Ninja "$@" > "$work/configure.log" 2>&1 ||
  { echo "second build folder: configure failed"; tail -n 20 "$work/configure.log"; exit 1; }
cmake --build "$work/build" -j "$jobs" --target bootimage > "$work/build.log" 2>&1 ||
  { echo "second build folder: build failed"; tail -n 20 "$work/build.log"; exit 1; }
if cmp "$work/build/images/bootimage" "$image"; then
  echo "a second build folder gives the same image: $(stat -c %s "$image") bytes"
else
  echo "a second build folder gives another image"
  status=1
fi
rm -rf "$work/build"
exit $status
