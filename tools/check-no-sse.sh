#!/usr/bin/env bash
# Fails when the given object or executable contains an instruction that names an SSE/AVX register.
set -euo pipefail
f=$1
if objdump -d "$f" | grep -E '%[xyz]mm[0-9]' ; then
  echo "$f: uses SSE/AVX registers" >&2
  exit 1
fi
echo "$f: general registers only"
