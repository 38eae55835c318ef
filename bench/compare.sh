#!/usr/bin/env bash
# Runs bench/pillow_reference.py and this tree's kestova-bench side by side on every fixture and
# reports, per fixture, the whole path's speed against Pillow at the first press's assumed uplink,
# the PNG bytes of Pillow and of each fixed strategy, and encode time + upload time at 5, 10, 30
# and 100 Mbit/s for Pillow, for each fixed strategy and for the program's own choice at that
# uplink; then it times the X11 grab of the 1920x2160 left half of a 3840x2160 Xvfb screen.
# Usage: bench/compare.sh [ROUNDS] [RUNS] [FILE...]
#   defaults: 5 rounds, 7 runs, tests/fixtures/*.png; build first:
#   cmake --build --preset linux --target kestova-bench
#
# Upload time is that of the request's Base64 text: png_bytes * 4/3 * 8 / uplink s. Encode time is
# that of the whole path, RGB in and request body out (median_ms of RUNS runs: kestova on every
# core it has, Pillow on one); each figure is the median over the rounds. Each round runs every
# program back to back on a fixture, so all see the same machine load. KESTOVA_NO_GRAB=1 skips the
# grab. KESTOVA_WORKERS=N makes kestova's choice for N worker threads, for a run under taskset:
#   KESTOVA_WORKERS=2 taskset -c 0,1 bench/compare.sh
# KESTOVA_BENCH names the program to run instead of this tree's Linux kestova-bench, as a command
# and its first words; the Windows build under Wine, for one:
#   KESTOVA_BENCH="wine build/windows/bench/kestova-bench.exe" bench/compare.sh
# (the grab then stays the Linux build's: Wine has no X11 grab of its own to time).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
runs=${2:-7}
shift $(($# < 2 ? $# : 2))
files=("$@")
[ ${#files[@]} -gt 0 ] || files=(tests/fixtures/*.png)
build=${KESTOVA_BUILD:-build/linux}
if [ -n "${KESTOVA_BENCH:-}" ]; then
  read -r -a bench <<<"$KESTOVA_BENCH"
  [ -f "${bench[-1]}" ] || { echo "compare.sh: ${bench[-1]} (KESTOVA_BENCH) is missing" >&2; exit 1; }
  # Wine's own messages stay out of the results.
  export WINEDEBUG=${WINEDEBUG:--all}
else
  bench=("$build/bench/kestova-bench")
  [ -x "${bench[0]}" ] || { echo "compare.sh: ${bench[0]} is missing; build it with: cmake --build --preset linux --target kestova-bench" >&2; exit 1; }
fi

uplinks=(5 10 30 100)
# The strategy names, as kestova-bench lists them when asked for one it does not know.
read -r -a strategies <<<"$("${bench[@]}" "${files[0]}" 1 --strategy '?' 2>&1 | tr -d '\r' | sed -n 's/.*the strategies: *//p')"
[ ${#strategies[@]} -gt 0 ] || { echo "compare.sh: ${bench[*]} names no strategies" >&2; exit 1; }

results=$(mktemp)
trap 'rm -f "$results"' EXIT
for file in "${files[@]}"; do
  fixture=$(basename "$file" .png)
  for ((r = 1; r <= rounds; r++)); do
    printf '%s\t%s\t%s\n' "$fixture" pillow "$(/usr/bin/python3 bench/pillow_reference.py "$file" "$runs")"
    printf '%s\t%s\t%s\n' "$fixture" default "$("${bench[@]}" "$file" "$runs" ${KESTOVA_WORKERS:+--workers "$KESTOVA_WORKERS"})"
    for s in "${strategies[@]}"; do
      printf '%s\t%s\t%s\n' "$fixture" "strategy:$s" "$("${bench[@]}" "$file" "$runs" --strategy "$s")"
    done
    for u in "${uplinks[@]}"; do
      printf '%s\t%s\t%s\n' "$fixture" "uplink:$u" "$("${bench[@]}" "$file" "$runs" --uplink "$u" ${KESTOVA_WORKERS:+--workers "$KESTOVA_WORKERS"})"
    done
  done | tee -a "$results" | /usr/bin/python3 bench/compare_report.py --progress
done
/usr/bin/python3 bench/compare_report.py --table "$results" "${uplinks[@]}"

[ "${KESTOVA_NO_GRAB:-}" != 1 ] || exit 0
# The grab: a 3840x2160 Xvfb screen, the pointer on it, the left half of its one monitor.
display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 3840x2160x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; rm -f "$results"' EXIT
for _ in $(seq 50); do DISPLAY=":$display" xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
echo "x11 grab of the left half of a 3840x2160 Xvfb screen: $(DISPLAY=":$display" "$build/bench/kestova-bench" --grab 15)"
