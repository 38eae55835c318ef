#!/usr/bin/python3
"""Reports what bench/compare.sh measured.

compare_report.py FIXTURE [--summary FILE]: reads the JSON lines of one fixture on standard input,
three a round (pillow_reference.py, today's kestova-bench, this tree's kestova-bench), prints each
round's whole-path speed ratio and the fixture's summary, and appends the fixture's figures to FILE.
compare_report.py --table FILE: prints the figures of every fixture in FILE as one table.

Upload time is that of the Base64 text of the PNG at 10 Mbit/s: png_bytes * 4/3 * 8 / 10^7 s.
"""
import json
import statistics
import sys

UPLINK_BITS_PER_S = 10_000_000
PROGRAMS = ("pillow", "today", "new")


def upload_ms(png_bytes):
    return png_bytes * 4 / 3 * 8 / UPLINK_BITS_PER_S * 1000


def fixture_report(name, summary_path):
    rows = [json.loads(line) for line in sys.stdin if line.strip()]
    rounds = [rows[i:i + 3] for i in range(0, len(rows) - 2, 3)]
    for i, (ref, _, own) in enumerate(rounds, 1):
        print(f"{name} round {i}: pillow median {ref['median_ms']:8.2f} ms, "
              f"kestova median {own['median_ms']:7.2f} ms -> {ref['median_ms'] / own['median_ms']:5.2f}x")
    speed = statistics.median(ref["median_ms"] / own["median_ms"] for ref, _, own in rounds)
    figures = {"fixture": name, "speed": speed}
    for k, program in enumerate(PROGRAMS):
        png_ms = statistics.median(r[k]["png_ms"] for r in rounds)
        png_bytes = rounds[-1][k]["png_bytes"]
        figures[program] = {"png_bytes": png_bytes, "png_ms": png_ms, "sum_ms": png_ms + upload_ms(png_bytes)}
    ref, old, own = (figures[p] for p in PROGRAMS)
    print(f"{name}: whole path median_ms {speed:.2f}x lower than Pillow (median of {len(rounds)} rounds); "
          f"png_bytes pillow {ref['png_bytes']}, today {old['png_bytes']} ({100 * old['png_bytes'] / ref['png_bytes']:.1f}%), "
          f"new {own['png_bytes']} ({100 * own['png_bytes'] / ref['png_bytes']:.1f}%); "
          f"png_ms {ref['png_ms']:.1f} / {old['png_ms']:.1f} / {own['png_ms']:.1f}; "
          f"encode+upload ms {ref['sum_ms']:.0f} / {old['sum_ms']:.0f} / {own['sum_ms']:.0f}")
    if summary_path:
        with open(summary_path, "a") as f:
            f.write(json.dumps(figures) + "\n")


def table(summary_path):
    with open(summary_path) as f:
        fixtures = [json.loads(line) for line in f if line.strip()]
    print()
    print("| Fixture | Pillow bytes | today bytes | new bytes | new/Pillow | Pillow PNG ms | today PNG ms | new PNG ms "
          "| Pillow encode+upload ms | today encode+upload ms | new encode+upload ms | new/today |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for x in fixtures:
        ref, old, own = (x[p] for p in PROGRAMS)
        print(f"| {x['fixture']} | {ref['png_bytes']:,} | {old['png_bytes']:,} | {own['png_bytes']:,} "
              f"| {own['png_bytes'] / ref['png_bytes']:.3f} | {ref['png_ms']:.1f} | {old['png_ms']:.1f} | {own['png_ms']:.1f} "
              f"| {ref['sum_ms']:.0f} | {old['sum_ms']:.0f} | {own['sum_ms']:.0f} | {own['sum_ms'] / old['sum_ms']:.3f} |")
    total = {p: sum(x[p]["sum_ms"] for x in fixtures) for p in PROGRAMS}
    print(f"| all {len(fixtures)} | | | | | | | | {total['pillow']:.0f} | {total['today']:.0f} | {total['new']:.0f} "
          f"| {total['new'] / total['today']:.3f} |")


def main():
    args = sys.argv[1:]
    if args and args[0] == "--table":
        table(args[1])
        return
    name = args[0]
    summary = args[args.index("--summary") + 1] if "--summary" in args else None
    fixture_report(name, summary)


if __name__ == "__main__":
    main()
