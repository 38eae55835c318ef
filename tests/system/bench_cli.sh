#!/usr/bin/env bash
# kestova-bench chooses the strategy the program would at the uplink and worker count it is given
# (by default the cores it may use: two under taskset -c 0,1), measures a named effort as it was
# asked for (the same PNG as the table's strategy of that effort), and refuses flags it cannot read
# with exit status 2 and the usage.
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

# Given two cores (taskset), it chooses for two workers and runs on two, unless a CPU quota grants
# fewer.
quota=$(cat /sys/fs/cgroup/cpu.max /sys/fs/cgroup/cpu/cpu.cfs_quota_us /sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us \
  2>/dev/null | head -n 1 | cut -d' ' -f1 || true)
if [ "$(nproc --all)" -ge 2 ] && [[ -z $quota || $quota == max || $quota == -1 ]]; then
  pinned=$(taskset -c 0,1 "$bench" "$fixture" 1 --uplink 1000)
  [ "$(field "$pinned" workers)" = 2 ] || fail "under taskset -c 0,1: $pinned"
  [ "$(field "$pinned" strategy)" = "$(field "$fast" strategy)" ] || fail "two cores choose as two workers: $pinned"
fi

named=$("$bench" "$fixture" 1 --strategy fast)
effort=$("$bench" "$fixture" 1 --effort sub:2)
[ "$(field "$effort" strategy)" = sub:2 ] || fail "the effort's name: $effort"
[ "$(field "$effort" png_bytes)" = "$(field "$named" png_bytes)" ] || fail "sub:2 is fast's effort: $effort / $named"
[ "$(field "$effort" width)x$(field "$effort" height)" = 1800x2025 ] || fail "the size sent: $effort"

# What --write keeps is the PNG it measured, and every effort's holds the same pixels.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
kept=$("$bench" "$fixture" 1 --strategy fast --write "$out/fast.png")
"$bench" "$fixture" 1 --strategy deep --write "$out/deep.png" >/dev/null
[ "$(stat -c %s "$out/fast.png")" = "$(field "$kept" png_bytes)" ] || fail "--write kept another PNG: $kept"
/usr/bin/python3 - "$out/fast.png" "$out/deep.png" <<'PY' || fail "fast and deep PNGs hold different pixels"
import sys
from PIL import Image
a, b = (Image.open(p) for p in sys.argv[1:3])
a.load(); b.load()
sys.exit(0 if a.size == b.size == (1800, 2025) and a.mode == b.mode == "RGB" and a.tobytes() == b.tobytes() else 1)
PY
cmp -s "$out/fast.png" "$out/deep.png" && fail "fast and deep wrote the same bytes"
if "$bench" "$fixture" 1 --write "$out/no/such/dir/x.png" >/dev/null 2>&1; then fail "an unwritable --write was taken"; fi

for bad in "--effort sub" "--effort paeth:6" "--effort trials:13" "--effort sub:0" "--effort sub:2+6" "--effort trials:3+" \
           "--workers 0" "--uplink -1" \
           "--strategy none"; do
  # shellcheck disable=SC2086
  if "$bench" "$fixture" 1 $bad >/dev/null 2>&1; then fail "$bad was taken"; else rc=$?; fi
  [ "$rc" -eq 2 ] || fail "$bad: exit status $rc"
done
echo "bench_cli: ok"
