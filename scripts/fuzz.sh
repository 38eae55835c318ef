#!/usr/bin/env bash
# Runs the libFuzzer targets of the asan build, each for SECONDS, as many at once as there are
# cores, from the committed corpus (tests/fuzz/corpus/<target>) plus what earlier runs found
# (build/asan/fuzz/corpus/<target>, kept between runs). A crash, a leak or a broken invariant
# fails the run; its input lands in build/asan/fuzz/crashes/ and belongs in
# tests/fuzz/corpus/<target>/ once the bug is fixed.
#   scripts/fuzz.sh [SECONDS [TARGET...]]      (default: 30 s, every target)
# Needs the asan build: cmake --preset asan && cmake --build --preset asan
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(model_reply ilink_qr ilink_status ilink_updates ilink_send live_updates update_text json_text phone_text qr)
fi
# NOTE: far beyond libFuzzer's default of 4 KiB, so that inputs can nest deeper than any bound a
# reader sets and deeper than a recursive walk survives (16 KiB of brackets overflow 512 KiB).
max_len=262144
bin=build/asan/tests/fuzz
out=build/asan/fuzz
mkdir -p "$out/crashes" "$out/logs"

# Runs one target; its libFuzzer output goes to $out/logs/<target>.log.
run_one() {
  local target=$1
  mkdir -p "$out/corpus/$target"
  "$bin/${target}_fuzz" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2560 \
    -print_final_stats=1 \
    -artifact_prefix="$out/crashes/$target-" \
    "$out/corpus/$target" "tests/fuzz/corpus/$target" >"$out/logs/$target.log" 2>&1
}

pids=()
names=()
status=0
for target in "${targets[@]}"; do
  [ -x "$bin/${target}_fuzz" ] || { echo "fuzz.sh: no $bin/${target}_fuzz; build the asan preset" >&2; exit 1; }
  # Keeps at most one target per core running.
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do sleep 0.2; done
  run_one "$target" &
  pids+=($!)
  names+=("$target")
done
for i in "${!pids[@]}"; do
  target=${names[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -a -o 'stat::number_of_executed_units: *[0-9]*' "$out/logs/$target.log" | grep -o '[0-9]*$' || echo "?")
    cov=$(grep -a -o 'cov: [0-9]*' "$out/logs/$target.log" | tail -n 1 | grep -o '[0-9]*$' || echo "?")
    echo "fuzz $target: ${seconds} s, $runs inputs, $cov edges covered, no crash"
  else
    echo "fuzz $target: FAILED, see $out/logs/$target.log" >&2
    grep -a -A 3 -E "fuzz invariant broken|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error" \
      "$out/logs/$target.log" | head -n 20 >&2 || true
    status=1
  fi
done
exit $status
