# Sourced by the Wine system tests (not a test itself): runs the Windows build under Wine.
#
# wine_start [SCREEN] prepares everything once per script:
#   - a Wine prefix of our own under the build folder (made on first use, about 15 s; later
#     scripts of the same run reuse it; test.sh removes it so that every run starts fresh),
#   - Xvfb with a screen of SCREEN pixels (by default 1280x800) on a display number that is
#     free, and one persistent wineserver,
#   - a scratch folder WINE_TMP, removed again on exit.
# It exports WINEPREFIX, WINEDEBUG, DISPLAY and WINE_TMP, and sets KESTOVA_EXE and WINE_PROBE to
# the Linux paths of the kestova.exe of the tests (app/e2e: the iLink service at the fake's port) and of
# kestova-wine-probe.exe from the Windows build (KESTOVA_WINDOWS_BUILD, by default
# KESTOVA_SOURCE/build/windows). On exit, normal or not, the deferred clean-ups run, then every
# Wine process of the prefix, the wineserver and Xvfb are stopped.

set -euo pipefail

: "${KESTOVA_BUILD:?KESTOVA_BUILD is not set}"
: "${KESTOVA_SOURCE:?KESTOVA_SOURCE is not set}"
KESTOVA_WINDOWS_BUILD=${KESTOVA_WINDOWS_BUILD:-$KESTOVA_SOURCE/build/windows}
KESTOVA_EXE=$KESTOVA_WINDOWS_BUILD/app/e2e/kestova.exe
WINE_PROBE=$KESTOVA_WINDOWS_BUILD/tests/windows/kestova-wine-probe.exe

_wine_cleanups=()
_wine_xvfb_pid=""
WINE_TMP=""

# Prints a failure and ends the script; the exit trap cleans up.
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs a clean-up command when the script ends (last deferred, first run).
wine_defer() {
  _wine_cleanups+=("$1")
}

_wine_stop() {
  local status=$?
  local i
  for ((i = ${#_wine_cleanups[@]} - 1; i >= 0; i--)); do
    eval "${_wine_cleanups[$i]}" >/dev/null 2>&1 || true
  done
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    timeout 20 wineserver -k >/dev/null 2>&1 || true
    timeout 20 wineserver -w >/dev/null 2>&1 || true
  fi
  if [ -n "$_wine_xvfb_pid" ]; then
    kill "$_wine_xvfb_pid" 2>/dev/null || true
    wait "$_wine_xvfb_pid" 2>/dev/null || true
  fi
  [ -n "$WINE_TMP" ] && rm -rf "$WINE_TMP"
  return $status
}

# Starts Xvfb with a screen of SIZE on the first free display number; Xvfb picks it itself and
# reports it. No reset when the last client leaves: the root window keeps what it shows.
_wine_start_xvfb() {
  local size=$1 report=$WINE_TMP/display
  : >"$report"
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset 3>"$report" >/dev/null 2>&1 &
  _wine_xvfb_pid=$!
  local i
  for ((i = 0; i < 100; i++)); do
    [ -s "$report" ] && break
    kill -0 "$_wine_xvfb_pid" 2>/dev/null || fail "Xvfb did not start"
    sleep 0.1
  done
  [ -s "$report" ] || fail "Xvfb reported no display"
  export DISPLAY=":$(tr -d '[:space:]' <"$report")"
}

# Makes the prefix on first use; the stamp marks one that wineboot finished.
_wine_make_prefix() {
  [ -f "$WINEPREFIX/.kestova-ready" ] && return 0
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  local start=$SECONDS
  timeout 120 wine wineboot --init >/dev/null 2>&1 || fail "wineboot could not make the prefix"
  timeout 60 wineserver -w
  touch "$WINEPREFIX/.kestova-ready"
  echo "wine: made a fresh prefix in $((SECONDS - start)) s"
}

wine_start() {
  local screen=${1:-1280x800}
  command -v wine >/dev/null || fail "wine is not installed (test.sh installs it)"
  [ -f "$KESTOVA_EXE" ] || fail "$KESTOVA_EXE is missing: build the windows preset first (test.sh does)"
  [ -f "$WINE_PROBE" ] || fail "$WINE_PROBE is missing: build the windows preset first (test.sh does)"
  trap _wine_stop EXIT
  trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
  trap 'exit 130' INT TERM
  mkdir -p "$KESTOVA_BUILD/wine"
  WINE_TMP=$(mktemp -d "$KESTOVA_BUILD/wine/tmp.XXXXXX")
  export WINE_TMP
  export WINEPREFIX=$KESTOVA_BUILD/wine/prefix
  export WINEDEBUG=-all
  export WINEARCH=win64
  # No Mono and Gecko installers, no menu entries written into the user's desktop.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  _wine_start_xvfb "$screen"
  # A server left over by a run that was killed would keep the old display.
  timeout 20 wineserver -k >/dev/null 2>&1 || true
  _wine_make_prefix
  wineserver -p
  # Wine's services start with the first program and would inherit its output; start them here,
  # with no pipe open, so that later programs can be read through pipes.
  wine cmd /c exit 0 >/dev/null 2>&1 </dev/null
}

# Starts the fake service NAME from the Linux build with the arguments; its port lands in
# WINE_TMP/NAME.port.
_wine_fake() {
  local name=$1 port=$WINE_TMP/$1.port
  shift
  "$KESTOVA_BUILD/tests/fakes/$name" "$@" >"$port" 2>"$WINE_TMP/$name.err" &
  local pid=$!
  wine_defer "kill $pid"
  local i
  for ((i = 0; i < 100; i++)); do
    [ -s "$port" ] && return 0
    kill -0 "$pid" 2>/dev/null || fail "$name did not start: $(cat "$WINE_TMP/$name.err")"
    sleep 0.1
  done
  fail "$name reported no port"
}

# Starts the services kestova.exe talks to and points it at them: the iLink fake on a free port,
# which app/e2e/kestova.exe takes from KESTOVA_ILINK_BASE_URL, with its default replies (a
# successful login, sends accepted; requests recorded in WINE_TMP/ilink.rec), the model fake with
# its default answer, and no usage events.
wine_fakes() {
  _wine_fake fake_ilink --record "$WINE_TMP/ilink.rec" --port 0
  export KESTOVA_ILINK_BASE_URL="http://127.0.0.1:$(head -n1 "$WINE_TMP/fake_ilink.port")"
  _wine_fake fake_model
  export VLM_API_KEY=sk-wine-test VLM_BASE_URL="http://127.0.0.1:$(head -n1 "$WINE_TMP/fake_model.port")/v1"
  export DO_NOT_TRACK=1
}

# Runs kestova-wine-probe.exe with the arguments and prints its output without CRs; the output
# goes through a file, since a Wine program's helpers may keep a pipe open after it has ended.
wine_probe() {
  local out=$WINE_TMP/probe.out
  wine "$WINE_PROBE" "$@" >"$out" 2>&1 </dev/null || true
  tr -d '\r' <"$out"
}

# Prints the Windows path of a Linux path.
wine_path() {
  winepath -w "$1" 2>/dev/null
}

# Waits until FILE holds a line matching the fixed text, for at most SECONDS.
wine_wait_for() {
  local file=$1 text=$2 seconds=$3
  local deadline=$((SECONDS + seconds))
  until [ -f "$file" ] && grep -qF -- "$text" "$file"; do
    [ $SECONDS -lt $deadline ] || fail "no \"$text\" in $file after ${seconds} s; it holds: $(cat "$file" 2>/dev/null)"
    sleep 0.2
  done
}

# Starts a Windows program in a console window of its own titled TITLE, in the background. With
# OUT its standard output goes to that file, otherwise (OUT empty or missing) to the console
# window; the ARGs follow the program on its command line. Once it ends, its exit status is
# written to WINE_TMP/TITLE.status.
wine_console() {
  local title=$1 program=$2 out=${3:-}
  shift $(($# < 3 ? $# : 3))
  local script=$WINE_TMP/$title.bat redirect="" args="" arg
  for arg in "$@"; do args+=" \"$arg\""; done
  rm -f "$WINE_TMP/$title.status"
  [ -n "$out" ] && rm -f "$out" && redirect=" > \"$(wine_path "$out")\""
  # NOTE: a batch file, since quotes on wineconsole's command line do not reach cmd intact.
  printf '@echo off\r\ntitle %s\r\n"%s"%s%s\r\n> "%s" echo %%errorlevel%%\r\n' \
    "$title" "$(wine_path "$program")" "$args" "$redirect" "$(wine_path "$WINE_TMP/$title.status")" >"$script"
  wine wineconsole cmd /c "$(wine_path "$script")" >/dev/null 2>&1 &
}

# Waits until the console window of the running program EXE (a file name) shows a line with the
# fixed TEXT, for at most SECONDS; leaves the console's text in WINE_TMP/console.txt.
wine_console_wait() {
  local exe=$1 text=$2 seconds=$3
  local deadline=$((SECONDS + seconds))
  until wine_probe console-text "$exe" >"$WINE_TMP/console.txt" && grep -qF -- "$text" "$WINE_TMP/console.txt"; do
    [ $SECONDS -lt $deadline ] || fail "no \"$text\" in the console of $exe after ${seconds} s; it shows: $(cat "$WINE_TMP/console.txt")"
    sleep 0.2
  done
}

# Checks that LINE is one log line: a time stamp, then exactly TEXT.
expect_log_line() {
  local line=$1 text=$2
  [[ $line =~ ^\[[0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\]\  ]] || fail "no time stamp: $line"
  [ "${line:22}" = "$text" ] || fail "expected \"$text\", got: $line"
}

# Prints the X window of a visible window whose title contains TEXT, waiting up to SECONDS.
wine_x_window() {
  local text=$1 seconds=$2
  local deadline=$((SECONDS + seconds)) id
  for (( ; ; )); do
    id=$(xdotool search --onlyvisible --name "$text" 2>/dev/null | head -n1 || true)
    [ -n "$id" ] && break
    [ $SECONDS -lt $deadline ] || fail "no window \"$text\" after ${seconds} s"
    sleep 0.2
  done
  echo "$id"
}
