#!/usr/bin/env bash
# The Windows backend under Wine, call by call through kestova-wine-probe.exe: the WinHTTP client
# against a raw HTTP server (headers on the wire, status, redirects, time-outs, the size cap,
# errors), the GDI screen against X's own picture of the same pixels, the pointer, and the
# machine identifier with its hash.
source "$(dirname "$0")/lib/wine.sh"
wine_start

# --- HTTP -------------------------------------------------------------------------------------
ports=$WINE_TMP/ports
python3 "$KESTOVA_SOURCE/tests/fakes/raw_http_server.py" >"$ports" 2>/dev/null &
wine_defer "kill $!"
wine_wait_for "$ports" "" 10
url=http://127.0.0.1:$(head -n1 "$ports")

# The caller's headers go out once each, in the caller's order, before WinHTTP's own (Host,
# Connection); no User-Agent, Accept or second Content-Length/Content-Type is added.
body='{"text":"中文 ✅"}'
reply=$(wine_probe http POST "$url/echo" 5000 --body "$body" Content-Type=application/json AuthorizationType=ilink_bot_token \
  "Content-Length=$(printf %s "$body" | wc -c)" X-WECHAT-UIN=MTIzNDU= "Authorization=Bearer t0ken")
expected_head="POST /echo HTTP/1.1
Content-Type: application/json
AuthorizationType: ilink_bot_token
Content-Length: $(printf %s "$body" | wc -c)
X-WECHAT-UIN: MTIzNDU=
Authorization: Bearer t0ken"
head_sent=$(printf '%s\n' "$reply" | sed -n '2,7p')
[ "$head_sent" = "$expected_head" ] || fail "POST head on the wire:
$head_sent"
for name in Content-Length Content-Type User-Agent Accept; do
  count=$(printf '%s\n' "$reply" | grep -ci "^$name:" || true)
  case $name in Content-*) want=1 ;; *) want=0 ;; esac
  [ "$count" = "$want" ] || fail "$count $name headers on the wire:
$reply"
done
[ "$(printf '%s\n' "$reply" | tail -n1)" = "$body" ] || fail "POST body on the wire: $reply"

reply=$(wine_probe http GET "$url/echo" 5000 X-First=1 X-Second=2)
[ "$(printf '%s\n' "$reply" | sed -n '2,4p')" = "GET /echo HTTP/1.1
X-First: 1
X-Second: 2" ] || fail "GET head on the wire: $reply"
! printf '%s\n' "$reply" | grep -qi '^Content-Length:' || fail "GET with a Content-Length: $reply"

# Replies: a status other than 200 comes back with its body; a redirect is not followed.
check_reply() {
  local got
  got=$(wine_probe http "$@" | head -n2 | paste -sd'|')
  [ "$got" = "$expected" ] || fail "$* gave: $got"
}
expected="status 500 bytes 10|status 500" check_reply GET "$url/status/500" 5000
expected="status 302 bytes 5|moved" check_reply GET "$url/redirect" 5000 "Authorization=Bearer secret"

# Kept connections: calls to one server share one connection, the one opened ahead of them
# included; a kept connection that the server dropped while idle is replaced without a failed call.
got=$(wine_probe http GET "$url/kept" 5000 --warm --times 3 | paste -sd'|')
[[ $got =~ ^status\ 200\ bytes\ [0-9]+\|([0-9]+)\|status\ 200\ bytes\ [0-9]+\|([0-9]+)\|status\ 200\ bytes\ [0-9]+\|([0-9]+)$ ]] ||
  fail "three calls to a kept connection gave: $got"
[ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ] && [ "${BASH_REMATCH[2]}" = "${BASH_REMATCH[3]}" ] ||
  fail "three calls to one server took more than one connection: $got"
got=$(wine_probe http GET "$url/kept-once" 5000 --times 3 | grep -c '^status 200 ' || true)
[ "$got" = 3 ] || fail "calls after the server dropped their kept connection: $got of 3 succeeded"

# Failures end in HttpError, with the system's text; the time-out bounds the whole exchange,
# a reply that drips in included.
check_error() {
  local got
  got=$(wine_probe http "$@" | head -n1)
  [[ $got =~ ^HttpError\ after\ ([0-9]+)\ ms:\ (.*)$ ]] || fail "$* gave: $got"
  elapsed=${BASH_REMATCH[1]}
  message=${BASH_REMATCH[2]}
  [[ $message == *"$expected"* ]] || fail "$* failed with: $message"
  [[ -z ${reason:-} || $message == "$reason："* ]] || fail "$* failed without the reason $reason: $message"
}
for path in stall drip; do
  reason="连接超时" expected="timed out" check_error GET "$url/$path" 1500
  [ "$elapsed" -ge 1400 ] && [ "$elapsed" -le 4000 ] || fail "$path: time-out after $elapsed ms for 1500 ms"
done
reason="连接被拒绝" expected="could not be established" check_error GET "http://127.0.0.1:1/" 5000
reason="加密连接（TLS）失败" expected="secure channel" check_error GET "${url/http:/https:}/echo" 1500
reason="无法解析域名" expected="(12007)" check_error GET "http://kestova-test.invalid/" 5000
expected="differs from the body" check_error POST "$url/echo" 5000 --body abc Content-Length=2
# Header names and values are held to the same rules as under libcurl; nothing reaches the wire.
expected='invalid HTTP header "X-Injected"' check_error GET "$url/echo" 5000 $'X-Injected=a\r\nHost: elsewhere'
expected='invalid HTTP header "X Space"' check_error GET "$url/echo" 5000 "X Space=1"
expected='invalid HTTP header "X;Semi"' check_error GET "$url/echo" 5000 "X;Semi=1"
expected='invalid HTTP header "X:Colon"' check_error GET "$url/echo" 5000 "X:Colon=1"
expected='invalid HTTP header ""' check_error GET "$url/echo" 5000 "=nameless"

# A TLS server whose certificate no root vouches for: the exchange fails cleanly with the
# status callback in place. NOTE: Wine's WinHTTP checks the certificate after the handshake and
# reports 12157 without the secure-failure flags that Windows hands the callback, so the reasons
# are checked from those flags below.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout "$WINE_TMP/tls.key" \
  -out "$WINE_TMP/tls.crt" >/dev/null 2>&1
tls_port=$WINE_TMP/tls.port
python3 - "$WINE_TMP/tls.crt" "$WINE_TMP/tls.key" >"$tls_port" 2>/dev/null <<'PY' &
import http.server, ssl, sys
server = http.server.HTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
wine_defer "kill $!"
wine_wait_for "$tls_port" "" 10
expected="secure channel" check_error GET "https://127.0.0.1:$(head -n1 "$tls_port")/" 5000

# The reasons of a refusal, from the flags WinHTTP reports (12175: "A security error occurred").
while IFS='|' read -r flags want; do
  got=$(wine_probe tls-reasons 12175 "$flags")
  [ "$got" = "$want" ] || fail "TLS flags $flags: $got"
done <<'TABLE'
0x8|A security error occurred (12175): certificate signed by an untrusted root
0x20|A security error occurred (12175): certificate expired or not yet valid
0x10|A security error occurred (12175): certificate issued for another host name
0x4|A security error occurred (12175): certificate revoked
0x18|A security error occurred (12175): certificate signed by an untrusted root, certificate issued for another host name
0x0|A security error occurred (12175)
TABLE

# The kind of each failure, from WinHTTP's code and the secure-failure flags, as the reason the
# user reads first.
while IFS='|' read -r code flags want; do
  got=$(wine_probe net-failure "$code" "$flags")
  [[ $got == "$want："* ]] || fail "failure $code with flags $flags: $got"
done <<'TABLE'
12002|0|连接超时
12007|0|无法解析域名
12029|0|连接被拒绝
12030|0|连接被中断
12152|0|连接被中断
12032|0|连接被中断
12175|0|加密连接（TLS）失败
12157|0|加密连接（TLS）失败
12044|0|加密连接（TLS）失败
12175|0x8|服务器证书无法验证
12175|0x20|服务器证书无法验证
12037|0|服务器证书无法验证
12038|0|服务器证书无法验证
12045|0|服务器证书无法验证
12169|0|服务器证书无法验证
12180|0|无法通过代理连接
12166|0|无法通过代理连接
12167|0|无法通过代理连接
12178|0|无法通过代理连接
12005|0|地址无效
12006|0|地址无效
12001|0|网络请求失败
TABLE

# --- Console ----------------------------------------------------------------------------------
# In a console window: the probe of the block's width leaves the cursor and the screen as they
# were, and room for a version-6 code in the tall form grows the window to 110x45 cells (Wine's
# console draws U+2588 one cell wide, so the half blocks are its form).
room=$WINE_TMP/room.txt
rm -f "$room"
wine_console console-room "$WINE_PROBE" "" console-room "$(wine_path "$room")" 110 45
wine_wait_for "$room" window 30
[ "$(sed -n 1,2p "$room")" = "cells 1
clean yes" ] || fail "console probe: $(cat "$room")"
read -r _ before after < <(sed -n 3p "$room")
[ "$after" = 110x45 ] || fail "room for the code: window $before became $after"
# Output to a file: no console, so no probe and today's form.
[ "$(wine "$WINE_PROBE" console-room "$(wine_path "$room")" 110 45 </dev/null >"$WINE_TMP/file.out" 2>&1; sed -n 1p "$room")" = "cells 0" ] ||
  fail "probe with output to a file: $(cat "$room")"

# A QR code line in a console: its blocks and blank bright white on black, as console attributes
# (no escape sequence shows as text), and the console's own colours back for what follows.
colours=$WINE_TMP/colours.txt
rm -f "$colours"
wine_console console-colours "$WINE_PROBE" "" console-colours "$(wine_path "$colours")"
wine_wait_for "$colours" after 30
read -r _ own _ after < <(sed -n 4p "$colours")
[ "$(sed -n 1,3p "$colours")" = "terminal yes
text ok
cells 000f 000f 000f $own" ] && [ "$after" = "$own" ] || fail "QR colours in a console: $(cat "$colours")"
# Output to a file is no terminal: the code keeps its plain characters there.
[ "$(wine "$WINE_PROBE" console-colours "$(wine_path "$colours")" </dev/null >"$WINE_TMP/file.out" 2>&1; sed -n 1p "$colours")" = "terminal no" ] ||
  fail "output to a file counts as a terminal: $(cat "$colours")"

# Ctrl+C while the Enter prompt waits on a pipe that stays open ends the wait, not the process
# (which goes on to write its report).
interrupted=$WINE_TMP/interrupted.txt
rm -f "$interrupted"
wine_console interrupted-read "$WINE_PROBE" "" interrupted-read "$(wine_path "$interrupted")"
wine_wait_for "$interrupted" returned 30
[[ $(cat "$interrupted") =~ ^returned\ no\ line\ after\ ([0-9]+)\ ms$ ]] || fail "interrupted read: $(cat "$interrupted")"

# --- Screen -----------------------------------------------------------------------------------
# One monitor of the Xvfb screen: entry 0 the bounds of all, entry 1 the monitor.
[ "$(wine_probe monitors)" = "0 0 1280 800
0 0 1280 800" ] || fail "monitors: $(wine_probe monitors)"

xdotool mousemove 1234 567
[ "$(wine_probe pointer)" = "1234 567" ] || fail "pointer: $(wine_probe pointer)"

# A picture with distinct colours in every row and column, shown by X at a known place; Wine's
# grab of a box around it must equal X's own picture of the same box, pixel for pixel.
pattern=$WINE_TMP/pattern.png
convert -size 300x200 gradient:red-blue \( -size 200x300 gradient:lime-black -rotate 90 \) -compose plus -composite "$pattern"
xsetroot -solid '#336699'
display -geometry +40+30 -borderwidth 0 "$pattern" &
wine_defer "kill $!"
wine_x_window pattern.png 20 >/dev/null
sleep 0.5
for box in "0 0 400 300" "41 33 341 233" "1000 700 1280 800"; do
  read -r left top right bottom <<<"$box"
  size=$(wine_probe grab "$left" "$top" "$right" "$bottom" "$(wine_path "$WINE_TMP/grab.ppm")")
  [ "$size" = "$((right - left)) $((bottom - top))" ] || fail "grab $box: $size"
  import -window root -crop "$((right - left))x$((bottom - top))+$left+$top" +repage "$WINE_TMP/x.ppm"
  differing=$(compare -metric AE "$WINE_TMP/grab.ppm" "$WINE_TMP/x.ppm" null: 2>&1 || true)
  [ "$differing" = 0 ] || fail "grab $box differs from the screen in $differing pixels"
done
# Red, green and blue in their places: the root's colour at the box's corner.
[ "$(convert "$WINE_TMP/grab.ppm" -format '%[fx:int(255*p{0,0}.r)],%[fx:int(255*p{0,0}.g)],%[fx:int(255*p{0,0}.b)]' info:)" = 51,102,153 ] ||
  fail "the grab's colours are swapped"
got=$(wine_probe grab 10 10 10 20 "$(wine_path "$WINE_TMP/none.ppm")")
[[ $got == *"empty capture box"* ]] || fail "an empty box gave: $got"

# --- Machine identifier -----------------------------------------------------------------------
wine reg query 'HKLM\SOFTWARE\Microsoft\Cryptography' /v MachineGuid >"$WINE_TMP/reg.out" 2>/dev/null </dev/null
registry=$(tr -d '\r' <"$WINE_TMP/reg.out" | awk '/MachineGuid/ {print $NF}')
mapfile -t id < <(wine_probe machine-id)
[ -n "$registry" ] && [ "${id[0]}" = "$registry" ] || fail "machine id ${id[0]}, registry $registry"
[ "${id[1]}" = "$(printf %s "$registry" | sha256sum | cut -d' ' -f1)" ] || fail "hash of the machine id: ${id[1]}"
for text in "" abc "中文"; do
  [ "$(wine_probe sha256 "$text")" = "$(printf %s "$text" | sha256sum | cut -d' ' -f1)" ] || fail "sha256 of \"$text\""
done
echo "PASS: WinHTTP, the console, GDI screen, pointer and machine identifier under Wine"
