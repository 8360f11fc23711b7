#!/bin/sh
# Fails when the linked sample kernel holds an absolute address anywhere: it runs wherever the loader
# places it, so every reference must be relative to the instruction pointer.
set -eu
if readelf -rW "$1" | grep -E 'R_X86_64_(64|32|32S|16|8) '; then
  echo "$1: absolute relocations above; the sample kernel must be position independent" >&2
  exit 1
fi
