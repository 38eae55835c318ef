#!/usr/bin/env bash
# kestova.exe under Wine answers --version and --help at once (the help's Chinese intact), shows
# the help with status 2 for any other argument, and carries the version of the top
# CMakeLists.txt in its version record.
source "$(dirname "$0")/lib/wine.sh"
wine_start

version=$(sed -nE 's/^project\(kestova .*VERSION ([0-9.]+).*/\1/p' "$KESTOVA_SOURCE/CMakeLists.txt")
[ -n "$version" ] || fail "no VERSION in project() of CMakeLists.txt"
exe=$KESTOVA_WINDOWS_BUILD/app/kestova.exe

# Runs kestova.exe with the arguments; its output lands in WINE_TMP/out and err without CRs,
# through files (a Wine program's helpers may keep a pipe open), and the status is printed.
run() {
  local rc=0
  env -u VLM_API_KEY timeout 60 wine "$exe" "$@" </dev/null >"$WINE_TMP/out.raw" 2>"$WINE_TMP/err.raw" || rc=$?
  tr -d '\r' <"$WINE_TMP/out.raw" >"$WINE_TMP/out"
  tr -d '\r' <"$WINE_TMP/err.raw" >"$WINE_TMP/err"
  echo "$rc"
}

[ "$(run --version)" = 0 ] || fail "kestova.exe --version: exit status not 0"
[ "$(cat "$WINE_TMP/out")" = "kestova $version" ] || fail "kestova.exe --version printed: $(cat "$WINE_TMP/out")"

[ "$(run --help)" = 0 ] || fail "kestova.exe --help: exit status not 0"
cp "$WINE_TMP/out" "$WINE_TMP/help"
grep -qF "Kestova $version：按 Alt+Q" "$WINE_TMP/help" || fail "the help's first line is not intact UTF-8: $(head -n1 "$WINE_TMP/help")"
grep -qF 'VLM_API_KEY' "$WINE_TMP/help" || fail "the help names no VLM_API_KEY"

[ "$(run /?)" = 2 ] || fail "kestova.exe /?: exit status not 2"
[ ! -s "$WINE_TMP/out" ] || fail "kestova.exe /? wrote to standard output"
tail -n +3 "$WINE_TMP/err" | cmp -s - "$WINE_TMP/help" || fail "kestova.exe /?: standard error lacks the help"

# The version record that Explorer shows under Properties → Details.
resources=$(x86_64-w64-mingw32-windres -i "$exe" -O rc)
grep -qF "VALUE \"ProductVersion\", \"$version\"" <<<"$resources" || fail "the version record does not say $version"
echo "PASS: kestova.exe --version, --help and /? under Wine; version record $version"
