#!/usr/bin/env bash
# Fails when the given object or executable contains an instruction that names an SSE/AVX register.
# Functions named after the file are exempt (the UEFI stub's firmware_call saves xmm0-xmm5 around
# firmware calls, and is the one routine that may name them).
set -euo pipefail
f=$1
shift
allowed=" $* "
if objdump -d "$f" | awk -v allowed="$allowed" '
    /^[0-9a-f]+ <[^>]+>:$/ { name = $2; gsub(/[<>:]/, "", name); skip = index(allowed, " " name " ") > 0; next }
    !skip && /%[xyz]mm[0-9]/ { print; found = 1 }
    END { exit found ? 0 : 1 }' ; then
  echo "$f: uses SSE/AVX registers" >&2
  exit 1
fi
if [ $# -gt 0 ]; then
  echo "$f: general registers only (but for $*)"
else
  echo "$f: general registers only"
fi
