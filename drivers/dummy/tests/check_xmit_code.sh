#!/usr/bin/env bash
# The transmit path of a dummy module file: the counters are reached through the running processor's
# per-CPU offset and changed with plain additions; no locked instruction, no call but the free.
set -euo pipefail
ko=$1
code=$(objdump -d --no-show-raw-insn "$ko" | awk '/<dummy_xmit>:$/ {on=1; next} on && /^$/ {on=0} on')
[ -n "$code" ] || { echo "$ko: no dummy_xmit"; exit 1; }
echo "$code"
if grep -Eq '\block\b|xadd|cmpxchg|xchg' <<<"$code"; then echo "$ko: locked instruction in dummy_xmit"; exit 1; fi
grep -q '%gs:' <<<"$code" || { echo "$ko: dummy_xmit does not use the per-CPU offset"; exit 1; }
calls=$(grep -c 'call' <<<"$code" || true)
[ "$calls" -le 1 ] || { echo "$ko: dummy_xmit makes $calls calls"; exit 1; }
echo "$ko: dummy_xmit is lock-free"
