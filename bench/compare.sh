#!/usr/bin/env bash
# Runs bench/pillow_reference.py, today's kestova-bench and this tree's kestova-bench side by side
# on every fixture (tests/fixtures/*.png) and reports, per fixture, the PNG bytes, the PNG encode
# time and encode time + upload time for each, then the whole path's speed against Pillow; then it
# times the X11 grab of the 1920x2160 left half of a 3840x2160 Xvfb screen.
# Usage: bench/compare.sh [ROUNDS] [RUNS]   (defaults 5 and 7; build first: cmake --build --preset linux --target kestova-bench)
#
# Upload time is that of the request's Base64 text at a reference uplink of 10 Mbit/s:
# png_bytes * 4/3 * 8 / 10,000,000 s. Encode time is kestova-bench's png_ms (best of RUNS runs,
# both cores) and Pillow's save time (one core); each figure is the median over the rounds.
#
# "today" is the encoder of commit 2e5bdc5 (Sub filter on every row, level 6, level 2 for noise):
# the script exports that commit with git archive into KESTOVA_BASE_DIR (default
# ${TMPDIR:-/tmp}/kestova-base-2e5bdc5, outside the repository), builds its kestova-bench there once
# and reuses it afterwards. KESTOVA_BASE_BENCH=path uses another build instead.
# Each round runs the three back to back, so all see the same machine load.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
runs=${2:-7}
build=${KESTOVA_BUILD:-build/linux}
bench=$build/bench/kestova-bench
[ -x "$bench" ] || { echo "compare.sh: $bench is missing; build it with: cmake --build --preset linux --target kestova-bench" >&2; exit 1; }

base_commit=2e5bdc5
base_dir=${KESTOVA_BASE_DIR:-${TMPDIR:-/tmp}/kestova-base-$base_commit}
base_bench=${KESTOVA_BASE_BENCH:-$base_dir/src/build/linux/bench/kestova-bench}
if [ ! -x "$base_bench" ]; then
  echo "compare.sh: building today's kestova-bench ($base_commit) in $base_dir (once; a few minutes)" >&2
  rm -rf "$base_dir/src"
  mkdir -p "$base_dir/src"
  git archive "$base_commit" | tar -x -C "$base_dir/src"
  (cd "$base_dir/src" && cmake --preset linux -DKESTOVA_BUILD_E2E=OFF >"$base_dir/configure.log" 2>&1 &&
    cmake --build --preset linux --target kestova-bench -j2 >"$base_dir/build.log" 2>&1) ||
    { echo "compare.sh: the build of $base_commit failed; see $base_dir/*.log" >&2; exit 1; }
fi

results=$(mktemp)
trap 'rm -f "$results"' EXIT
for file in tests/fixtures/*.png; do
  fixture=$(basename "$file" .png)
  lines=()
  for ((r = 1; r <= rounds; r++)); do
    lines+=("$(/usr/bin/python3 bench/pillow_reference.py "$file" "$runs")")
    lines+=("$("$base_bench" "$file" "$runs")")
    lines+=("$("$bench" "$file" "$runs")")
  done
  printf '%s\n' "${lines[@]}" | /usr/bin/python3 bench/compare_report.py "$fixture" --summary "$results"
done
/usr/bin/python3 bench/compare_report.py --table "$results"

# The grab: a 3840x2160 Xvfb screen, the pointer on it, the left half of its one monitor.
display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 3840x2160x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; rm -f "$results"' EXIT
for _ in $(seq 50); do DISPLAY=":$display" xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
echo "x11 grab of the left half of a 3840x2160 Xvfb screen: $(DISPLAY=":$display" "$bench" --grab 15)"
