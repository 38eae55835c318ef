#!/usr/bin/env bash
# The real kestova under its own Xvfb, linked to the fake WeChat and model services: Alt+Q
# pressed with xdotool starts a task, other key sequences do not, the Q position counts whatever
# the layout, a held chord starts a task about every 0.6 s, a second kestova finds the chord
# taken and refuses before the login, a chord chosen with KESTOVA_HOTKEY works and Alt+Q then
# does not, Alt+W keeps a shot and a kestova that finds it taken refuses before the login, a bad
# KESTOVA_HOTKEY or KESTOVA_ADD_HOTKEY stops the run before the login, and without a display the run
# fails before the login with the failure line and the Enter prompt; every refusal ends with
# status 0. The fake services take free ports, so that two runs can share a machine.
set -euo pipefail

source_dir=${KESTOVA_SOURCE:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${KESTOVA_BUILD:-$source_dir/build/linux}
# kestova-e2e (app/e2e/kestova), the same program with the iLink service at the fake's address.
kestova=${KESTOVA_E2E_BIN:-$build/app/e2e/kestova}
[ -x "$kestova" ] || { echo "no kestova at $kestova" >&2; exit 1; }
[ -x "$build/tests/fakes/xtest_keys" ] || { echo "no xtest_keys in $build/tests/fakes" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out; do [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; echo >&2; }; done
  exit 1
}

# Waits up to $2 seconds for the command in $1 to succeed.
wait_until() {
  local cond=$1 deadline=$((SECONDS + $2))
  until eval "$cond"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# Xvfb picks a free display number itself and tells it through descriptor 3 once it accepts
# connections. -noreset: between the runs below the server has no client at all, and a server
# that resets then may turn the next run's connection away while a busy machine reinitialises it.
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1024x768x24 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
wait_until '[ -s "$work/display" ]' 20 || fail "Xvfb did not start"
display=":$(head -n1 "$work/display")"
unset DISPLAY

# The fake services: the WeChat login succeeds at once, every question gets an answer.
"$build/tests/fakes/fake_ilink" --port 0 >"$work/ilink.port" &
pids+=($!)
"$build/tests/fakes/fake_model" >"$work/model.port" &
pids+=($!)
wait_until '[ -s "$work/ilink.port" ] && [ -s "$work/model.port" ]' 10 || fail "the fakes did not start"
ilink="http://127.0.0.1:$(head -n1 "$work/ilink.port")"
export KESTOVA_ILINK_BASE_URL=$ilink
export VLM_BASE_URL="http://127.0.0.1:$(head -n1 "$work/model.port")/v1" VLM_API_KEY=sk-hotkey-test DO_NOT_TRACK=1

callback='热键触发，开始截图…'
# The user writes to the bot, which opens a new allowance of messages for the answers to come.
user_writes() { curl -s -X POST -d '{"text":"继续"}' "$ilink/fake/user_message" >/dev/null || true; }
calls() { grep -c -F "$callback" "$work/run.out" || true; }
keys() { DISPLAY=$display xdotool "$@"; }
# Exact presses and releases; xdotool adds modifier presses of its own around Alt keys.
exact() { DISPLAY=$display "$build/tests/fakes/xtest_keys" "$@"; }

# A run under the display; its standard input stays open through a fifo held by this script, so
# it never exits on its own. Each kestova closes the script's end of its fifo (7>&-), or it
# would hold a writer itself and never see end of input.
mkfifo "$work/run.in"
exec 7<>"$work/run.in"
DISPLAY=$display "$kestova" <"$work/run.in" >"$work/run.out" 2>&1 7>&- &
kestova_pid=$!
pids+=("$kestova_pid")
wait_until 'grep -q "授权后重启程序" "$work/run.out"' 20 || fail "no permission lines"

# The chord is taken before the login, but presses count from the ready line on: press until the
# first call shows.
wait_until 'keys key alt+q; sleep 0.2; [ "$(calls)" -ge 1 ]' 20 || fail "Alt+Q never reached the callback"
sleep 0.5
base=$(calls)

# Each step: the number of callback lines a key command adds, then the command. Events are
# handled in order, so a later Alt+Q (typed as $q_key in the current layout) that shows proves
# the sequences before it gave nothing.
q_key=q
# NOTE: every accepted press starts a task, and presses closer than 0.6 s to the last accepted
# one are dropped on purpose: the steps keep 0.7 s between the presses they count.
expect_calls() {
  local added=$1
  shift
  user_writes
  sleep 0.7
  "$@"
  sleep 0.7
  keys key "alt+$q_key"
  wait_until '[ "$(calls)" -ge $((base + added + 1)) ]' 10 || fail "after '$*': $(($(calls) - base)) of $((added + 1)) calls"
  sleep 0.3
  [ "$(calls)" -eq $((base + added + 1)) ] || fail "after '$*': $(($(calls) - base)) calls, want $((added + 1))"
  base=$(calls)
}

expect_calls 0 keys key q
expect_calls 0 keys key Alt_L key q
expect_calls 0 exact +q +Alt_L -Alt_L -q
# The left Alt is still down when the right one is let go.
expect_calls 1 exact +Alt_L +Alt_R -Alt_R +q -q -Alt_L
# Alt+W is the keeping chord: it keeps a shot, and the Alt+Q after it asks.
expect_calls 0 keys keydown Alt_L key w keyup Alt_L
grep -q -F '已暂存第 1 张截图（按 Alt+Q 提问）' "$work/run.out" || fail "Alt+W kept no shot"
expect_calls 1 exact +Alt_R +q -q -Alt_R
expect_calls 2 eval 'exact +Alt_L +q -q; sleep 0.7; exact +q -q -Alt_L'
# Like a registered hotkey on Windows, the chord needs exactly its own modifiers.
expect_calls 0 exact +Alt_L +Shift_L +q -q -Shift_L -Alt_L

# On AZERTY the key at the Q position types "a", and "q" sits elsewhere.
DISPLAY=$display setxkbmap fr || fail "setxkbmap fr"
q_key=a
sleep 0.3
expect_calls 1 keys key alt+a
expect_calls 0 keys key alt+q key a
DISPLAY=$display setxkbmap us || fail "setxkbmap us"

# A held chord: the server repeats its press, and every 0.6 s one of them starts a task.
user_writes
sleep 0.7
exact +Alt_L +q
sleep 2.2
exact -q -Alt_L
sleep 0.3
held=$(($(calls) - base))
[ "$held" -ge 3 ] && [ "$held" -le 5 ] || fail "a chord held for 2.2 s started $held tasks, want 3 to 5"
base=$(calls)

kill -0 "$kestova_pid" 2>/dev/null || fail "kestova ended while listening"
ready_at=$(grep -n -F '已就绪：按 ALT+Q 截取屏幕左半边并提问，答案发送至微信。' "$work/run.out" | cut -d: -f1)
perm_at=$(grep -n -F 'macOS 首次使用需在「系统设置 → 隐私与安全性」授予两项权限：' "$work/run.out" | cut -d: -f1)
qr_at=$(grep -n -F '请用微信扫描下方二维码' "$work/run.out" | head -n1 | cut -d: -f1)
[ -n "$ready_at" ] && [ -n "$perm_at" ] && [ -n "$qr_at" ] && [ "$perm_at" -lt "$qr_at" ] && [ "$qr_at" -lt "$ready_at" ] ||
  fail "the permission lines not before the QR code, or the QR code not before the ready line"
# NOTE: answers past the WeChat allowance wait for the user's next message, which never comes here;
# their delivery lines are not the listener's.
grep -F '[失败]' "$work/run.out" | grep -q -v -F '[失败] 微信发送' && fail "a failure line while listening"
[ "$(grep -c -F '[完成] 已发送至微信' "$work/run.out")" -ge 1 ] || fail "no task reached its end"
# A second kestova on the same display finds Alt+Q taken: the refusal before any QR code, the
# prompt, status 0 at end of input. The first one is stopped meanwhile, its grab still in place:
# the fake serves one WeChat session, and a login of the second would take it away.
kill -STOP "$kestova_pid"
mkfifo "$work/second.in"
exec 6<>"$work/second.in"
DISPLAY=$display "$kestova" <"$work/second.in" >"$work/second.out" 2>&1 6>&- &
second_pid=$!
pids+=("$second_pid")
wait_until 'grep -q "按回车退出…" "$work/second.out"' 30 || fail "the second kestova did not refuse"
grep -q -E '^\[[0-9 :-]{19}\] \[失败\] 热键注册失败: Alt\+Q 注册失败（可能被其他程序占用），请设置环境变量 KESTOVA_HOTKEY 换一个热键$' \
  "$work/second.out" || fail "no refusal line naming KESTOVA_HOTKEY"
grep -q -F -e '二维码' -e '已就绪' "$work/second.out" && fail "the second kestova went on to the login"
exec 6>&-
wait_until '! kill -0 "$second_pid" 2>/dev/null' 10 || fail "the second kestova did not end at end of input"
status=0
wait "$second_pid" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after the refusal"
# With another asking chord, the keeping chord Alt+W is still held by the first kestova.
KESTOVA_HOTKEY=ctrl+alt+f9 DISPLAY=$display "$kestova" </dev/null >"$work/third.out" 2>&1 || fail "exit status $?"
grep -q -E '^\[[0-9 :-]{19}\] \[失败\] 热键注册失败: Alt\+W 注册失败（可能被其他程序占用），请设置环境变量 KESTOVA_ADD_HOTKEY 换一个热键$' \
  "$work/third.out" || fail "no refusal line naming KESTOVA_ADD_HOTKEY"
grep -q -F -e '二维码' -e '已就绪' "$work/third.out" && fail "the third kestova went on to the login"

kill "$kestova_pid"
kill -CONT "$kestova_pid"
exec 7>&-
wait "$kestova_pid" 2>/dev/null || true

# A chord of the user's choice: the ready line names it, it starts tasks, and Alt+Q is free for
# other programs again.
mkfifo "$work/custom.in"
exec 5<>"$work/custom.in"
KESTOVA_HOTKEY=' Ctrl+Shift+F5' DISPLAY=$display "$kestova" <"$work/custom.in" >"$work/custom.out" 2>&1 5>&- &
custom_pid=$!
pids+=("$custom_pid")
wait_until 'grep -q -F "已就绪：按 CTRL+SHIFT+F5 截取屏幕左半边并提问，答案发送至微信。" "$work/custom.out"' 20 ||
  fail "the ready line does not name the chord"
custom_calls() { grep -c -F "$callback" "$work/custom.out" || true; }
wait_until 'exact +Control_L +Shift_L +F5 -F5 -Shift_L -Control_L; sleep 0.2; [ "$(custom_calls)" -ge 1 ]' 20 ||
  fail "Ctrl+Shift+F5 never reached the callback"
sleep 0.7
custom_base=$(custom_calls)
keys key alt+q
exact +Alt_L +q -q -Alt_L +Shift_L +F5 -F5 -Shift_L
sleep 0.7
exact +Control_L +Shift_L +F5 -F5 -Shift_L -Control_L
wait_until '[ "$(custom_calls)" -gt "$custom_base" ]' 10 || fail "a second Ctrl+Shift+F5 started no task"
sleep 0.3
[ "$(custom_calls)" -eq $((custom_base + 1)) ] ||
  fail "Alt+Q or Shift+F5 started a task under Ctrl+Shift+F5: $(($(custom_calls) - custom_base)) calls, want 1"
kill "$custom_pid"
exec 5>&-

# A bad KESTOVA_HOTKEY: the banner, the line naming the setting, the value and an example, the
# prompt, no login, status 0.
KESTOVA_HOTKEY='alt+qq' DISPLAY=$display "$kestova" </dev/null >"$work/bad.out" 2>&1 || fail "exit status $? with a bad KESTOVA_HOTKEY"
mapfile -t bad <"$work/bad.out"
[ "${#bad[@]}" -eq 3 ] || fail "expected the banner, one line and the prompt with a bad KESTOVA_HOTKEY"
[ "${bad[0]:22}" = "【Mobrel】Kestova" ] || fail "no banner: ${bad[0]}"
[ "${bad[1]:22}" = '[失败] 环境变量 KESTOVA_HOTKEY 的值“alt+qq”无效（不认识 qq），示例：KESTOVA_HOTKEY=ctrl+alt+a' ] ||
  fail "bad value line: ${bad[1]}"
[ "${bad[2]}" = "按回车退出…" ] || fail "no prompt: ${bad[2]}"
KESTOVA_ADD_HOTKEY='alt+q' DISPLAY=$display "$kestova" </dev/null >"$work/bad_add.out" 2>&1 || fail "exit status $?"
mapfile -t bad <"$work/bad_add.out"
bad_add='[失败] 环境变量 KESTOVA_ADD_HOTKEY 的值“alt+q”无效（与提问热键 Alt+Q 相同，请换一个），示例：KESTOVA_ADD_HOTKEY=ctrl+alt+s'
[ "${#bad[@]}" -eq 3 ] && [ "${bad[1]:22}" = "$bad_add" ] ||
  fail "bad KESTOVA_ADD_HOTKEY: ${bad[*]}"

# Without a display: the failure line before any QR code, the prompt, status 0 at end of input.
mkfifo "$work/nodisplay.in"
exec 8<>"$work/nodisplay.in"
"$kestova" <"$work/nodisplay.in" >"$work/nodisplay.out" 2>&1 8>&- &
nodisplay_pid=$!
pids+=("$nodisplay_pid")
wait_until 'grep -q "按回车退出…" "$work/nodisplay.out"' 20 || fail "no Enter prompt without a display"
kill -0 "$nodisplay_pid" 2>/dev/null || fail "kestova did not wait at the prompt"
grep -q -E '^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] \[失败\] 截图: 无法连接 X 显示服务器 \(未设置 DISPLAY\)$' \
  "$work/nodisplay.out" || fail "no failure line naming DISPLAY"
[ "$(tail -c "$(printf '按回车退出…' | wc -c)" "$work/nodisplay.out")" = "按回车退出…" ] || fail "the prompt is not the last output"
grep -q -F -e '二维码' -e '已就绪' "$work/nodisplay.out" && fail "the run without a display went on to the login"
exec 8>&-
wait_until '! kill -0 "$nodisplay_pid" 2>/dev/null' 10 || fail "kestova did not end at end of input"
status=0
wait "$nodisplay_pid" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status without a display"

# With standard output closed, the display connection must not take over descriptor 1.
mkfifo "$work/closed.in"
exec 9<>"$work/closed.in"
DISPLAY=$display "$kestova" <"$work/closed.in" >&- 2>"$work/closed.err" 9>&- &
closed_pid=$!
pids+=("$closed_pid")
sleep 1
keys key alt+q
sleep 0.3
kill -0 "$closed_pid" 2>/dev/null || fail "kestova ended with standard output closed"
[ "$(readlink "/proc/$closed_pid/fd/1")" = /dev/null ] || fail "descriptor 1 is $(readlink "/proc/$closed_pid/fd/1")"
exec 9>&-

echo "hotkey_x11: ok"
