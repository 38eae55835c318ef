#!/usr/bin/env bash
# Renders a screenshot the encoder's table was not measured on: a 5120x2880 desk (device scale 2)
# with this tree's own PNG writer open in a light editor beside a file list, and its performance
# notes in a reader on the right, into OUT (default /tmp/desk-5k.png), for bench/compare.sh.
# Usage: bench/desk-5k.sh [OUT]. Needs Debian's chromium and fonts-noto-cjk.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-/tmp/desk-5k.png}
page=$(mktemp -d)
trap 'rm -rf "$page"' EXIT
/usr/bin/python3 - "$page/desk.html" <<'PY'
import html, os, sys
code = open("capture/png.cpp", encoding="utf-8").read().splitlines()[:160]
notes = open("docs/performance.md", encoding="utf-8").read()[:9000]
files = sorted(os.path.join(d, f) for d, _, fs in os.walk(".") for f in fs
               if f.endswith((".cpp", ".h")) and "build" not in d and ".git" not in d)[:120]
rows = "".join(f"<tr><td class=n>{i + 1}</td><td>{html.escape(l)}</td></tr>" for i, l in enumerate(code))
tree = "".join(f"<div>{html.escape(f[2:])}</div>" for f in files)
open(sys.argv[1], "w", encoding="utf-8").write(f"""<!doctype html><meta charset=utf-8><style>
body{{margin:0;display:flex;height:1440px;font:13px 'Noto Sans CJK SC',sans-serif;background:#3a6ea5}}
.side{{width:260px;background:#f3f3f3;overflow:hidden;padding:6px;color:#333;border-right:1px solid #ccc}}
.side div{{padding:2px 4px;white-space:nowrap}} .side div:nth-child(7){{background:#cde}}
.ed{{width:1020px;background:#fff;overflow:hidden}} .tabs{{background:#e8e8e8;padding:6px;font-weight:600}}
table{{border-collapse:collapse;font:12.5px 'DejaVu Sans Mono',monospace}} td{{padding:0 8px;white-space:pre}}
.n{{color:#999;text-align:right;background:#fafafa}}
.rd{{flex:1;margin:40px;background:#fffdf6;padding:24px;overflow:hidden;white-space:pre-wrap;
box-shadow:0 4px 24px #0006;font:14px/1.5 'Noto Serif CJK SC',serif}}
.bar{{position:fixed;bottom:0;left:0;right:0;height:36px;background:#1f2b38;color:#eee;padding:8px}}
</style><div class=side>{tree}</div><div class=ed><div class=tabs>png.cpp — capture</div><table>{rows}</table></div>
<div class=rd>{html.escape(notes)}</div><div class=bar>开始 &nbsp; 文件 &nbsp; 终端 &nbsp; 浏览器 &nbsp; 23:59 星期四</div>""")
PY
profile=$(mktemp -d)
trap 'rm -rf "$page" "$profile"' EXIT
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --user-data-dir="$profile" \
  --force-device-scale-factor=2 --window-size=2560,1440 --virtual-time-budget=5000 \
  --screenshot="$out" "file://$page/desk.html" >/dev/null 2>&1
/usr/bin/python3 -c "
from PIL import Image; import sys
im = Image.open(sys.argv[1]).convert('RGB'); assert im.size == (5120, 2880), im.size; im.save(sys.argv[1])
" "$out"
echo "$out: 5120x2880, $(stat -c %s "$out") bytes"
