#!/usr/bin/env bash
# A run that cannot work stops before the WeChat login: in a Wayland session, without a display
# and with a display that does not answer, kestova prints its failure lines and the Enter prompt
# right after the banner, ends with status 0, and never asks the fake iLink service for a QR
# code. KESTOVA_ALLOW_XWAYLAND=1 lets a Wayland session go on to the display check.
set -euo pipefail
: "${KESTOVA_BUILD:?KESTOVA_BUILD is not set}"
kestova=${KESTOVA_E2E_BIN:-$KESTOVA_BUILD/app/e2e/kestova}
[ -x "$kestova" ] || { echo "no kestova at $kestova" >&2; exit 1; }

work=$(mktemp -d)
fake=""
cleanup() {
  [ -n "$fake" ] && kill "$fake" 2>/dev/null && wait "$fake" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- output:" >&2
  cat "$work/out" >&2 2>/dev/null || true
  exit 1
}

"$KESTOVA_BUILD/tests/fakes/fake_ilink" --port 0 --record "$work/ilink.rec" >"$work/ilink.port" &
fake=$!
for _ in $(seq 100); do [ -s "$work/ilink.port" ] && break; sleep 0.05; done
[ -s "$work/ilink.port" ] || fail "the fake iLink service did not start"
export KESTOVA_ILINK_BASE_URL="http://127.0.0.1:$(head -n1 "$work/ilink.port")"
export VLM_API_KEY=sk-start-checks DO_NOT_TRACK=1

stamp='^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] '
wayland_1='[失败] 当前是 Wayland 会话，无法截取屏幕：截图里只有 X11 程序的窗口，模型会看到一片空白。'
wayland_2='请注销，在登录界面选中用户后点右下角的齿轮图标（KDE 在左下角的会话菜单），选择带 Xorg 或 X11 字样的会话（如「Ubuntu on Xorg」「GNOME on Xorg」「Plasma (X11)」），登录后再启动本程序。'
wayland_3='只需截取 X11 程序的窗口时，可设置环境变量 KESTOVA_ALLOW_XWAYLAND=1 继续运行。'
allowed='当前是 Wayland 会话：已按 KESTOVA_ALLOW_XWAYLAND=1 继续，只能截到 X11 程序的窗口，Wayland 窗口在截图里是空白。'

# Runs kestova with the environment changes given and checks the lines after the banner.
expect_stop() {
  local what=$1
  shift
  local -a want=()
  while [ "$1" != -- ]; do want+=("$1"); shift; done
  shift
  env -u XDG_SESSION_TYPE -u WAYLAND_DISPLAY -u KESTOVA_ALLOW_XWAYLAND "$@" timeout 20 "$kestova" </dev/null \
    >"$work/out" 2>&1 && rc=0 || rc=$?
  [ "$rc" -eq 0 ] || fail "$what: exit status $rc"
  mapfile -t lines <"$work/out"
  [ "${#lines[@]}" -eq $((${#want[@]} + 2)) ] || fail "$what: expected the banner, ${#want[@]} lines and the prompt"
  [[ ${lines[0]} =~ ${stamp}【Mobrel】Kestova$ ]] || fail "$what: no banner"
  local i
  for i in "${!want[@]}"; do
    [[ ${lines[i + 1]} =~ $stamp ]] && [ "${lines[i + 1]:22}" = "${want[i]}" ] || fail "$what: line $((i + 2)) is not \"${want[i]}\""
  done
  [ "${lines[-1]}" = "按回车退出…" ] || fail "$what: no Enter prompt at the end"
  [ ! -s "$work/ilink.rec" ] || fail "$what: the iLink service was asked for a QR code"
}

expect_stop "XDG_SESSION_TYPE=wayland" "$wayland_1" "$wayland_2" "$wayland_3" -- XDG_SESSION_TYPE=wayland DISPLAY=:0
expect_stop "WAYLAND_DISPLAY set" "$wayland_1" "$wayland_2" "$wayland_3" -- WAYLAND_DISPLAY=wayland-0 DISPLAY=:0
expect_stop "no DISPLAY" "[失败] 截图: 无法连接 X 显示服务器 (未设置 DISPLAY)" -- -u DISPLAY
expect_stop "a display that does not answer" "[失败] 截图: 无法连接 X 显示服务器 :98765" -- DISPLAY=:98765
expect_stop "Wayland allowed, no display" "$allowed" "[失败] 截图: 无法连接 X 显示服务器 :98765" -- \
  XDG_SESSION_TYPE=wayland KESTOVA_ALLOW_XWAYLAND=1 DISPLAY=:98765
echo "start_checks: ok"
