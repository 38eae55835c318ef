#!/usr/bin/env bash
# kestova.exe under Wine with KESTOVA_HOTKEY=ctrl+shift+f5: the ready line and the link message
# in WeChat name Ctrl+Shift+F5, the chord sent to another program's window reaches the callback
# once, and Alt+Q and Shift+F5 do nothing. (Wine hands a registered hotkey over only while one of
# its own windows has the keyboard focus, hence Notepad.)
source "$(dirname "$0")/lib/wine.sh"
wine_start
wine_fakes
export KESTOVA_HOTKEY=ctrl+shift+f5

ready="已就绪：按 CTRL+SHIFT+F5 截取屏幕左半边并提问，答案发送至微信。"
trigger="热键触发，开始截图…"
console=$WINE_TMP/console.txt

wine_console kestova-custom "$KESTOVA_EXE"
wine notepad >/dev/null 2>&1 &
wine_console_wait kestova.exe "$ready" 60
grep -qF 'Ctrl+Shift+F5' "$WINE_TMP/ilink.rec" || fail "the link message does not name the chord: $(cat "$WINE_TMP/ilink.rec")"
! grep -qF 'Alt+Q' "$WINE_TMP/ilink.rec" || fail "the link message still names Alt+Q"

notepad=$(wine_x_window Notepad 30)
xdotool windowfocus --sync "$notepad"
xdotool key alt+q
xdotool key shift+F5
sleep 1
wine_probe console-text kestova.exe >"$console"
! grep -qF "$trigger" "$console" || fail "Alt+Q or Shift+F5 triggered: $(cat "$console")"

xdotool windowfocus --sync "$notepad"
xdotool key ctrl+shift+F5
wine_console_wait kestova.exe "$trigger" 20
sleep 1
wine_probe console-text kestova.exe >"$console"
[ "$(grep -cF "$trigger" "$console")" = 1 ] || fail "one Ctrl+Shift+F5, several calls: $(cat "$console")"
[ ! -f "$WINE_TMP/kestova-custom.status" ] || fail "kestova ended: $(cat "$console")"
echo "PASS: Ctrl+Shift+F5 in the ready line and the link message, it reaches the callback once, Alt+Q does not"
