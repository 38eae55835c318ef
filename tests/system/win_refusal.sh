#!/usr/bin/env bash
# kestova.exe under Wine, with Alt+Q already registered by another process: the console shows
# the banner, the refusal and the Enter prompt, and nothing of the WeChat login; the console
# window stays as it was (not minimised); Enter ends the program with status 0.
source "$(dirname "$0")/lib/wine.sh"
wine_start
wine_fakes

hold=$WINE_TMP/hold.txt
wine "$WINE_PROBE" hold-hotkey >"$hold" 2>&1 &
wine_wait_for "$hold" held 30

out=$WINE_TMP/kestova.txt
wine_console kestova-refusal "$KESTOVA_EXE" "$out"
wine_wait_for "$out" "按回车退出…" 60

# Each line in its place: the banner, the refusal before any QR code, the prompt last (it has no
# line break).
mapfile -t lines <"$out"
n=${#lines[@]}
[ "$n" -eq 3 ] || fail "expected the banner, the refusal and the prompt, got: $(cat "$out")"
expect_log_line "${lines[0]}" "【Mobrel】Kestova"
expect_log_line "${lines[1]}" "[失败] 热键注册失败: Alt+Q 注册失败（可能被其他程序占用），请设置环境变量 KESTOVA_HOTKEY 换一个热键"
[ "${lines[n - 1]}" = "按回车退出…" ] || fail "the output does not end with the prompt: ${lines[n - 1]}"
[ -n "$(tail -c1 "$out")" ] || fail "the prompt ends with a line break"

state=$(wine_probe window-state kestova-refusal)
[ "$state" = normal ] || fail "the console window is $state, expected normal"
[ ! -f "$WINE_TMP/kestova-refusal.status" ] || fail "kestova ended before Enter"

console=$(wine_x_window kestova-refusal 10)
xdotool windowfocus --sync "$console"
xdotool key Return
status=$WINE_TMP/kestova-refusal.status
wine_wait_for "$status" 0 20
[ "$(tr -d '[:space:]' <"$status")" = 0 ] || fail "exit status $(cat "$status")"
echo "PASS: refusal, prompt, console left as it was, Enter ends the run"
