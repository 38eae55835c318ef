#!/usr/bin/env bash
# kestova answers --version and --help at once, before any WeChat login, with the version of the
# top CMakeLists.txt; any other argument shows the help on standard error with status 2.
set -euo pipefail
: "${KESTOVA_BUILD:?KESTOVA_BUILD is not set}"
: "${KESTOVA_SOURCE:?KESTOVA_SOURCE is not set}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/out "$work"/err; do [ -f "$f" ] && { echo "--- $f:"; cat "$f"; } >&2; done
  exit 1
}

version=$(sed -nE 's/^project\(kestova .*VERSION ([0-9.]+).*/\1/p' "$KESTOVA_SOURCE/CMakeLists.txt")
[ -n "$version" ] || fail "no VERSION in project() of CMakeLists.txt"

# Runs kestova with the arguments, no display and no key: a run that started would show the banner.
run() {
  local rc=0
  env -u DISPLAY -u VLM_API_KEY timeout 10 "$kestova" "$@" </dev/null >"$work/out" 2>"$work/err" || rc=$?
  echo "$rc"
}

for kestova in "$KESTOVA_BUILD/app/kestova" "${KESTOVA_E2E_BIN:-$KESTOVA_BUILD/app/e2e/kestova}"; do
  [ -x "$kestova" ] || fail "no kestova at $kestova"
  [ "$(run --version)" = 0 ] || fail "$kestova --version: exit status not 0"
  [ "$(cat "$work/out")" = "kestova $version" ] || fail "$kestova --version printed $(cat "$work/out")"
  [ ! -s "$work/err" ] || fail "$kestova --version wrote to standard error"

  [ "$(run --help)" = 0 ] || fail "$kestova --help: exit status not 0"
  cp "$work/out" "$work/help"
  head -n1 "$work/help" | grep -qF "Kestova $version" || fail "the help does not start with the version"
  grep -qF 'VLM_API_KEY' "$work/help" || fail "the help names no VLM_API_KEY"
  grep -qF 'README.md' "$work/help" || fail "the help does not point to the README"
  ! grep -qF '【Mobrel】' "$work/help" || fail "--help started the program"

  for short in -V -v; do
    [ "$(run $short)" = 0 ] && [ "$(cat "$work/out")" = "kestova $version" ] || fail "$kestova $short is not --version"
  done
  [ "$(run -h)" = 0 ] && cmp -s "$work/out" "$work/help" || fail "$kestova -h is not --help"

  for args in "-H" "--VERSION" "--version --help" "start"; do
    # shellcheck disable=SC2086
    [ "$(run $args)" = 2 ] || fail "$kestova $args: exit status not 2"
    [ ! -s "$work/out" ] || fail "$kestova $args wrote to standard output"
    grep -qF -- "$args" "$work/err" || fail "$kestova $args: the error does not name the arguments"
    tail -n +3 "$work/err" | cmp -s - "$work/help" || fail "$kestova $args: standard error lacks the help"
  done
done
echo "PASS: --version, --help and unknown arguments of kestova $version (both builds)"
