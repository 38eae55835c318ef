#!/usr/bin/env bash
# Measures the costs in capture/effort.cpp's strategy table: for each candidate effort, the
# capture's scale-and-encode pass (kestova-bench's png_ms) per megapixel sent and the PNG bytes
# per pixel, each the mean over the fixtures of the median of ROUNDS rounds (each the best of RUNS
# runs), on the cores CPUS, which the table expects to be two idle ones.
# Usage: bench/effort_table.sh [ROUNDS] [RUNS] [CPUS] [FILE...]
#   defaults: 3 rounds, 5 runs, cores 0,1, tests/fixtures/*.png; EFFORTS="sub:2 trials:6 ..."
#   names the candidates (FILTERS:LEVEL, as kestova-bench --effort takes them). KESTOVA_BENCH runs
#   another kestova-bench, as a command and its first words (the Windows build under Wine:
#   KESTOVA_BENCH="wine build/windows/bench/kestova-bench.exe").
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
runs=${2:-5}
cpus=${3:-0,1}
shift $(($# < 3 ? $# : 3))
files=("$@")
[ ${#files[@]} -gt 0 ] || files=(tests/fixtures/*.png)
read -r -a bench <<<"${KESTOVA_BENCH:-${KESTOVA_BUILD:-build/linux}/bench/kestova-bench}"
[ -f "${bench[-1]}" ] || { echo "effort_table.sh: ${bench[-1]} is missing; build it with: cmake --build --preset linux --target kestova-bench" >&2; exit 1; }
export WINEDEBUG=${WINEDEBUG:--all}
read -r -a efforts <<<"${EFFORTS:-sub:1 sub:2 sub:3 sub:4 sub:6 trials:4 trials:6 trials:8 trials:10}"
for file in "${files[@]}"; do
  for ((r = 1; r <= rounds; r++)); do
    for e in "${efforts[@]}"; do
      printf '%s\t%s\t%s\n' "$(basename "$file" .png)" "$e" "$(taskset -c "$cpus" "${bench[@]}" "$file" "$runs" --effort "$e")"
    done
  done
done | /usr/bin/python3 -c '
import collections, json, statistics, sys
runs = collections.defaultdict(list)
for line in sys.stdin:
    fixture, effort, data = line.rstrip("\n").split("\t", 2)
    runs[(effort, fixture)].append(json.loads(data))
efforts = list(dict.fromkeys(e for e, _ in runs))
print("| effort | ms per megapixel | bytes per pixel |\n|---|---|---|")
for e in efforts:
    rows = [v for (k, _), v in runs.items() if k == e]
    mp = [r[0]["width"] * r[0]["height"] / 1e6 for r in rows]
    ms = statistics.mean(statistics.median(x["png_ms"] for x in r) / m for r, m in zip(rows, mp))
    bpp = statistics.mean(r[0]["png_bytes"] / (m * 1e6) for r, m in zip(rows, mp))
    print(f"| {e} | {ms:.1f} | {bpp:.4f} |")
'
