#!/usr/bin/env bash
# Main job: sets up the machine, builds every target (host and freestanding).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup-machine.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)"
