#!/usr/bin/env bash
# A run that cannot work stops before the WeChat login: in a Wayland session, without a display
# and with a display that does not answer, with a hotkey the desktop needs, a base URL without
# its scheme, and a key the model service refuses, kestova prints its failure lines and the Enter
# prompt right after the banner, ends with status 0, and never asks the fake iLink service for a
# QR code. KESTOVA_ALLOW_XWAYLAND=1 lets a Wayland session go on to the display check.
set -euo pipefail
: "${KESTOVA_BUILD:?KESTOVA_BUILD is not set}"
kestova=${KESTOVA_E2E_BIN:-$KESTOVA_BUILD/app/e2e/kestova}
[ -x "$kestova" ] || { echo "no kestova at $kestova" >&2; exit 1; }

work=$(mktemp -d)
fake=""
model=""
xvfb=""
cleanup() {
  [ -n "$fake" ] && kill "$fake" 2>/dev/null && wait "$fake" 2>/dev/null
  [ -n "$model" ] && kill "$model" 2>/dev/null && wait "$model" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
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
expect_stop "a hotkey the desktop needs" \
  "[失败] 环境变量 KESTOVA_HOTKEY 的值“ctrl+c”无效（Ctrl+C 是复制（也用于中断命令行程序），占用后所有程序都无法使用它，请换一个组合），示例：KESTOVA_HOTKEY=ctrl+alt+a" \
  -- KESTOVA_HOTKEY=ctrl+c DISPLAY=:0
expect_stop "a base URL without its scheme" \
  "[失败] 环境变量 VLM_BASE_URL 须以 https:// 或 http:// 开头（否则 API Key 可能以明文发出），请写成 https://dashscope.aliyuncs.com/compatible-mode/v1" \
  -- VLM_BASE_URL=dashscope.aliyuncs.com/compatible-mode/v1 DISPLAY=:0

# A key the service refuses shows at its model list, once the display and the hotkey are taken.
"$KESTOVA_BUILD/tests/fakes/fake_model" --models-status 401 --record "$work/model.rec" >"$work/model.port" &
model=$!
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 640x480x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/model.port" ] && [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/model.port" ] || fail "the fake model service did not start"
[ -s "$work/display" ] || fail "Xvfb did not start"
expect_stop "a key the service refuses" \
  "macOS 首次使用需在「系统设置 → 隐私与安全性」授予两项权限：" "  1. 辅助功能（全局热键需要）  2. 屏幕录制（截图需要），授权后重启程序" \
  "[失败] 模型服务拒绝了这个 API Key（HTTP 401）：请检查 VLM_API_KEY 是否正确、是否已过期，以及它是否属于 VLM_BASE_URL 的服务商" \
  '设置方法：在终端中执行 export VLM_API_KEY="你的 API Key"（写进 ~/.zshrc 或 ~/.bashrc 可长期生效），再启动本程序' \
  -- VLM_BASE_URL="http://127.0.0.1:$(head -n1 "$work/model.port")/v1" DISPLAY=":$(head -n1 "$work/display")"
[ ! -s "$work/model.rec" ] || fail "the model was asked a question at start"
echo "start_checks: ok"
