#!/usr/bin/env bash
# kestova.exe under Wine, in a console window of its own as users run it: its Chinese lines show
# in the console, the console window is minimised once the listening begins, Q alone does nothing,
# and Alt+Q sent to another program's window reaches the callback once. (Wine hands a registered
# hotkey over only while one of its own windows has the keyboard focus, hence Notepad.)
source "$(dirname "$0")/lib/wine.sh"
wine_start
wine_fakes

ready="已就绪：按 ALT+Q 截取屏幕左半边并提问，答案发送至微信。"
keep_line="按 Alt+W 暂存一张截图，再按 Alt+Q 时连同暂存的截图一起提问（每次最多 4 张）。"
trigger="热键触发，开始截图…"
console=$WINE_TMP/console.txt

wine_console kestova-hotkey "$KESTOVA_EXE"
wine notepad >/dev/null 2>&1 &
wine_console_wait kestova.exe "$keep_line" 60
mapfile -t lines < <(grep . "$console")
expect_log_line "${lines[0]}" "【Mobrel】Kestova"
expect_log_line "${lines[-2]}" "$ready"
expect_log_line "${lines[-1]}" "$keep_line"

# The console window is minimised when the listening begins, right after the ready line and the
# line on keeping shots.
state=
for _ in $(seq 50); do
  state=$(wine_probe window-state kestova-hotkey)
  [ "$state" = iconic ] && break
  sleep 0.2
done
[ "$state" = iconic ] || fail "the console window is $state, expected iconic"

notepad=$(wine_x_window Notepad 30)
xdotool windowfocus --sync "$notepad"
xdotool key q
sleep 1
wine_probe console-text kestova.exe >"$console"
! grep -qF "$trigger" "$console" || fail "Q alone triggered: $(cat "$console")"

xdotool windowfocus --sync "$notepad"
xdotool key alt+q
wine_console_wait kestova.exe "$trigger" 20
sleep 1
wine_probe console-text kestova.exe >"$console"
[ "$(grep -cF "$trigger" "$console")" = 1 ] || fail "one Alt+Q, several calls: $(cat "$console")"
[ ! -f "$WINE_TMP/kestova-hotkey.status" ] || fail "kestova ended: $(cat "$console")"
echo "PASS: Chinese lines in the console, console minimised, Q alone ignored, Alt+Q reaches the callback once"
