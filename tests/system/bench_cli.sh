#!/usr/bin/env bash
# kestova-bench chooses the strategy the program would at the uplink and worker count it is given,
# measures a named effort as it was asked for (the same PNG as the table's strategy of that
# effort), and refuses flags it cannot read with exit status 2 and the usage.
set -euo pipefail
bench="$KESTOVA_BUILD/bench/kestova-bench"
fixture="$KESTOVA_SOURCE/tests/fixtures/form-4k.png"
fail() { echo "FAIL: $*"; exit 1; }
field() { /usr/bin/python3 -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

fast=$("$bench" "$fixture" 1 --uplink 1000 --workers 2)
[ "$(field "$fast" strategy)" = fast ] || fail "1 Gbit/s on two workers: $fast"
[ "$(field "$fast" workers)" = 2 ] || fail "the worker count it chose for: $fast"
slow=$("$bench" "$fixture" 1 --uplink 1 --workers 2)
[ "$(field "$slow" strategy)" = deep ] || fail "1 Mbit/s: $slow"
[ "$(field "$slow" png_bytes)" -lt "$(field "$fast" png_bytes)" ] || fail "deep sends fewer bytes than fast"

named=$("$bench" "$fixture" 1 --strategy fast)
effort=$("$bench" "$fixture" 1 --effort sub:2)
[ "$(field "$effort" strategy)" = sub:2 ] || fail "the effort's name: $effort"
[ "$(field "$effort" png_bytes)" = "$(field "$named" png_bytes)" ] || fail "sub:2 is fast's effort: $effort / $named"
[ "$(field "$effort" width)x$(field "$effort" height)" = 1800x2025 ] || fail "the size sent: $effort"

for bad in "--effort sub" "--effort paeth:6" "--effort trials:13" "--effort sub:0" "--effort sub:2+6" "--effort trials:3+" \
           "--workers 0" "--uplink -1" \
           "--strategy none"; do
  # shellcheck disable=SC2086
  if "$bench" "$fixture" 1 $bad >/dev/null 2>&1; then fail "$bad was taken"; else rc=$?; fi
  [ "$rc" -eq 2 ] || fail "$bad: exit status $rc"
done
echo "bench_cli: ok"
