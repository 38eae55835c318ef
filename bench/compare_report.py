#!/usr/bin/python3
"""Reports what bench/compare.sh measured.

compare_report.py --progress: reads lines "FIXTURE<TAB>PROGRAM<TAB>JSON" on standard input and
prints each round's whole-path speed against Pillow as it comes.
compare_report.py --table FILE MBPS...: prints, from all such lines in FILE, the whole path's speed
against Pillow per fixture, the PNG bytes of each program, and encode + upload time at each uplink.

PROGRAM is "pillow" (pillow_reference.py), "default" (kestova-bench at the first press's assumed
uplink), "strategy:NAME" (a fixed strategy) or "uplink:MBPS" (the strategy kestova-bench chooses
at that uplink). Encode time is that of the whole path (median_ms: RGB in, request body out, the
scaling included), upload time that of the Base64 text: png_bytes * 4/3 * 8 / uplink. Every
figure is the median over the rounds.
"""
import collections
import json
import statistics
import sys


def upload_ms(png_bytes, mbps):
    return png_bytes * 4 / 3 * 8 / (mbps * 1e6) * 1000


def progress():
    pillow = None
    for line in sys.stdin:
        fixture, program, data = line.rstrip("\n").split("\t", 2)
        row = json.loads(data)
        if program == "pillow":
            pillow = row
        elif program == "default" and pillow:
            cpu = f", processor time {pillow['cpu_ms'] / row['cpu_ms']:5.2f}x" if "cpu_ms" in row and "cpu_ms" in pillow else ""
            print(f"{fixture}: pillow median {pillow['median_ms']:8.2f} ms, kestova median {row['median_ms']:7.2f} ms "
                  f"({row['strategy']}) -> {pillow['median_ms'] / row['median_ms']:5.2f}x{cpu}", flush=True)


def table(path, uplinks):
    runs = collections.defaultdict(lambda: collections.defaultdict(list))
    order = []
    with open(path) as f:
        for line in f:
            fixture, program, data = line.rstrip("\n").split("\t", 2)
            if fixture not in runs:
                order.append(fixture)
            runs[fixture][program].append(json.loads(data))
    strategies = [p.split(":", 1)[1] for p in runs[order[0]] if p.startswith("strategy:")]

    def median(fixture, program, key):
        return statistics.median(r[key] for r in runs[fixture][program])

    def chosen(fixture, program):
        names = collections.Counter(r["strategy"] for r in runs[fixture][program])
        return "/".join(sorted(names))

    print("\nWhole path (RGB to request body): Pillow median_ms / kestova median_ms, the median of the rounds'"
          " ratios; processor time: Pillow cpu_ms / kestova cpu_ms (least of each), steadier under load:\n")
    print("| Fixture | Pillow ms | kestova ms (strategy) | speed vs Pillow | processor time vs Pillow | " +
          " | ".join(f"speed at {u} Mbit/s" for u in uplinks) + " |")
    print("|---|---|---|---|---|" + "---|" * len(uplinks))
    for x in order:
        ratios = {}
        for program in ["default"] + [f"uplink:{u}" for u in uplinks]:
            pairs = zip(runs[x]["pillow"], runs[x][program])
            ratios[program] = statistics.median(p["median_ms"] / k["median_ms"] for p, k in pairs)
        cpus = [(p["cpu_ms"], k["cpu_ms"]) for p, k in zip(runs[x]["pillow"], runs[x]["default"])
                if "cpu_ms" in p and "cpu_ms" in k]
        cpu = f"{min(p for p, _ in cpus) / min(k for _, k in cpus):.1f}x" if cpus else "-"
        print(f"| {x} | {median(x, 'pillow', 'median_ms'):.0f} | {median(x, 'default', 'median_ms'):.1f} "
              f"({chosen(x, 'default')}) | **{ratios['default']:.1f}x** | {cpu} | " +
              " | ".join(f"{ratios[f'uplink:{u}']:.1f}x ({chosen(x, f'uplink:{u}')})" for u in uplinks) + " |")

    print("\nPNG bytes, and their share of Pillow's:\n")
    print("| Fixture | Pillow | " + " | ".join(strategies) + f" | chosen at {uplinks[0]} Mbit/s |")
    print("|---|---|" + "---|" * (len(strategies) + 1))
    for x in order:
        ref = runs[x]["pillow"][-1]["png_bytes"]
        cells = [f"{runs[x]['strategy:' + s][-1]['png_bytes']:,} ({runs[x]['strategy:' + s][-1]['png_bytes'] / ref:.3f})"
                 for s in strategies]
        slow = runs[x][f"uplink:{uplinks[0]}"][-1]
        print(f"| {x} | {ref:,} | " + " | ".join(cells) +
              f" | {slow['strategy']}: **{slow['png_bytes'] / ref:.3f}** |")

    print("\nEncode + upload ms (the whole path's time + upload of the Base64 text), medians of the rounds:\n")
    print("| Fixture | Mbit/s | Pillow | " + " | ".join(strategies) +
          " | adaptive (choice) | adaptive / this fixture's best | adaptive / Pillow |")
    print("|---|---|---|" + "---|" * (len(strategies) + 3))
    totals = collections.defaultdict(float)
    for x in order:
        for u in uplinks:
            def total(program):
                return median(x, program, "median_ms") + upload_ms(runs[x][program][-1]["png_bytes"], u)
            ref = total("pillow")
            fixed = {s: total("strategy:" + s) for s in strategies}
            own = total(f"uplink:{u}")
            totals[(u, "pillow")] += ref
            totals[(u, "own")] += own
            for s in strategies:
                totals[(u, s)] += fixed[s]
            print(f"| {x} | {u} | {ref:.0f} | " + " | ".join(f"{fixed[s]:.0f}" for s in strategies) +
                  f" | {own:.0f} ({chosen(x, f'uplink:{u}')}) | {own / min(fixed.values()):.3f} | {own / ref:.3f} |")
    print("\nAll fixtures together: the adaptive choice against the program that always takes one strategy:\n")
    print("| Mbit/s | Pillow | " + " | ".join(strategies) + " | adaptive | adaptive / best fixed | adaptive / Pillow |")
    print("|---|---|" + "---|" * (len(strategies) + 3))
    for u in uplinks:
        best = min(totals[(u, s)] for s in strategies)
        name = min(strategies, key=lambda s: totals[(u, s)])
        print(f"| {u} | {totals[(u, 'pillow')]:.0f} | " + " | ".join(f"{totals[(u, s)]:.0f}" for s in strategies) +
              f" | {totals[(u, 'own')]:.0f} | **{totals[(u, 'own')] / best:.3f}** ({name}) "
              f"| {totals[(u, 'own')] / totals[(u, 'pillow')]:.3f} |")


def main():
    args = sys.argv[1:]
    if args and args[0] == "--progress":
        progress()
    elif args and args[0] == "--table":
        table(args[1], [float(u) if "." in u else int(u) for u in args[2:]] or [5, 10, 30, 100])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
