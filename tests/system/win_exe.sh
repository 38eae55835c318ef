#!/usr/bin/env bash
# kestova.exe from the Windows build stands alone: it imports only DLLs that every Windows has
# (no MinGW runtime, no zlib DLL), and it carries its manifest (per-monitor DPI awareness, UTF-8
# code page) as the resource Windows reads at start.
set -euo pipefail
: "${KESTOVA_SOURCE:?KESTOVA_SOURCE is not set}"
build=${KESTOVA_WINDOWS_BUILD:-$KESTOVA_SOURCE/build/windows}
exe=$build/app/kestova.exe
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ -f "$exe" ] || fail "$exe is missing: build the windows preset first (test.sh does)"

system_dlls=" kernel32.dll user32.dll gdi32.dll advapi32.dll winhttp.dll bcrypt.dll msvcrt.dll shell32.dll ole32.dll ws2_32.dll crypt32.dll "
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print tolower($3)}')
[ -n "$imports" ] || fail "no import table in $exe"
for dll in $imports; do
  [[ $system_dlls == *" $dll "* ]] || fail "kestova.exe imports $dll, which Windows does not ship"
done

# windres reads the resources back: a manifest must stand as RT_MANIFEST with the ID 1.
resources=$(x86_64-w64-mingw32-windres -i "$exe" -O rc)
grep -q '^1 24 /\* RT_MANIFEST \*/' <<<"$resources" || fail "no application manifest (RT_MANIFEST 1)"
grep -qF 'PerMonitorV2' <<<"$resources" || fail "the manifest does not ask for per-monitor DPI awareness v2"
grep -qF '>true/pm</dpiAware>' <<<"$resources" || fail "the manifest lacks the per-monitor fallback for Windows 8.1"
grep -qF '>UTF-8</activeCodePage>' <<<"$resources" || fail "the manifest does not set the UTF-8 code page"
# The manifest's assembly version is the one of project(), like the version record's.
IFS=. read -r major minor patch _ < <(sed -n 's/^project(kestova .*VERSION \([0-9.]*\)).*/\1/p' "$KESTOVA_SOURCE/CMakeLists.txt")
[ -n "$major" ] && [ -n "$minor" ] || fail "no version in project() of CMakeLists.txt"
# (windres writes a quote inside a text resource as two.)
grep -qF "version=\"\"$major.$minor.${patch:-0}.0\"\"" <<<"$resources" ||
  fail "the manifest's assembly version is not $major.$minor.${patch:-0}.0 from project()"
# A malformed manifest stops Windows from starting the program at all.
python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' \
  "$build/generated/kestova.exe.manifest" || fail "the manifest is not well-formed XML"
echo "PASS: $(wc -w <<<"$imports") system DLLs imported, manifest in place"
