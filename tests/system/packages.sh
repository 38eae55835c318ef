#!/usr/bin/env bash
# The packages, made afresh by CPack from the Linux and the Windows build: the .deb holds kestova
# (the shipped variant, stripped) and the two READMEs (README.md the Chinese one), names a package
# for every library kestova loads, resolves with apt from an empty system and installs into a
# clean root with dpkg; the .zip holds kestova.exe, 使用说明.txt (UTF-8 with a byte-order mark,
# CRLF, pointing to the Chinese README), 第三方许可.txt (the licence of the deflate library that
# kestova.exe links) and the two READMEs.
set -euo pipefail
: "${KESTOVA_BUILD:?KESTOVA_BUILD is not set}"
: "${KESTOVA_SOURCE:?KESTOVA_SOURCE is not set}"
windows_build=${KESTOVA_WINDOWS_BUILD:-$KESTOVA_SOURCE/build/windows}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Fails unless the file is the source's README of that name and README.md reads Chinese: more CJK
# characters than Latin letters (the English README quotes the console's Chinese lines).
check_readme() {
  local shipped=$1 name=$2
  cmp -s "$shipped" "$KESTOVA_SOURCE/$name" || fail "$name in the package differs from the source's"
  [ "$name" != README.md ] || python3 - "$shipped" <<'PY' || fail "the packaged README.md is not the Chinese README"
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
sys.exit(len(re.findall(r"[\u4e00-\u9fff]", text)) <= len(re.findall(r"[A-Za-z]", text)))
PY
}
version=$(sed -nE 's/^project\(kestova .*VERSION ([0-9.]+).*/\1/p' "$KESTOVA_SOURCE/CMakeLists.txt")
[ -n "$version" ] || fail "no VERSION in project() of CMakeLists.txt"

# Makes the packages of one build folder anew and prints the path of the one file they hold.
make_package() {
  local build=$1 pattern=$2
  [ -f "$build/CPackConfig.cmake" ] || fail "$build is not configured (test.sh builds it)"
  rm -rf "$build/packages"
  (cd "$build" && cpack >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed in $build"; }
  local found=("$build"/packages/$pattern)
  [ ${#found[@]} -eq 1 ] && [ -f "${found[0]}" ] || fail "no single $pattern in $build/packages: $(ls "$build/packages")"
  echo "${found[0]}"
}

# --- the .deb -----------------------------------------------------------------------------------
deb=$(make_package "$KESTOVA_BUILD" 'kestova_*.deb')
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "kestova_${version}_${arch}.deb" ] || fail "unexpected name $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = kestova ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version), not $version"
depends=$(dpkg-deb -f "$deb" Depends)
# Every file, directories aside: kestova and the READMEs, nothing of the tests.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort | tr '\n' ' ')
[ "$files" = "./usr/bin/kestova ./usr/share/doc/kestova/README.en.md ./usr/share/doc/kestova/README.md " ] ||
  fail "unexpected files: $files"

dpkg-deb -x "$deb" "$work/deb"
check_readme "$work/deb/usr/share/doc/kestova/README.md" README.md
check_readme "$work/deb/usr/share/doc/kestova/README.en.md" README.en.md
bin=$work/deb/usr/bin/kestova
[ -x "$bin" ] || fail "usr/bin/kestova is not executable"
[[ $(objdump -h "$bin") != *.debug_info* ]] || fail "usr/bin/kestova is not stripped"
# The shipped kestova talks to the built-in iLink service: it never reads the tests' variable.
! grep -qa KESTOVA_ILINK_BASE_URL "$bin" || fail "the packaged kestova is the tests' variant"

# Each library that kestova loads comes from a package that Depends names.
names=" $(sed -E 's/\([^)]*\)//g; s/[,|]/ /g' <<<"$depends" | tr -s ' ') "
[[ $names == *" ca-certificates "* ]] || fail "Depends lacks ca-certificates (HTTPS): $depends"
for lib in $(objdump -p "$bin" | awk '$1 == "NEEDED" {print $2}'); do
  owners=$(dpkg -S "*/$lib" 2>/dev/null | cut -d: -f1 | tr ',' '\n' | tr -d ' ' | sort -u)
  [ -n "$owners" ] || fail "no installed package holds $lib"
  covered=no
  for owner in $owners; do [[ $names == *" $owner "* ]] && covered=yes; done
  [ "$covered" = yes ] || fail "$lib comes from $owners, which Depends does not name: $depends"
done

# apt resolves every dependency from the archive as if nothing were installed, so that
# `apt install ./kestova_*.deb` pulls what a machine lacks.
[[ $(apt-cache policy libc6) == *"Candidate: "[0-9]* ]] || fail "apt has no package lists: run apt-get update"
: >"$work/empty-status"
apt-get install --simulate -o Dir::State::status="$work/empty-status" "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt cannot resolve the dependencies of $(basename "$deb")"; }
grep -q '^Inst kestova ' "$work/apt.log" || { cat "$work/apt.log" >&2; fail "apt would not install kestova"; }

# dpkg installs it into a clean root (its own empty database, no container) and removes it again;
# the installed kestova runs with this machine's libraries.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
dpkg_root() { PATH=$PATH:/usr/sbin:/sbin dpkg --root="$root" --force-not-root --force-depends --log=/dev/null "$@"; }
dpkg_root -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg could not install $(basename "$deb")"; }
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' kestova)" = "install ok installed $version" ] ||
  fail "kestova is not installed in the clean root"
[ "$("$root/usr/bin/kestova" --version)" = "kestova $version" ] || fail "the installed kestova does not run"
dpkg_root -r kestova >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg could not remove kestova"; }
[ ! -e "$root/usr/bin/kestova" ] || fail "removing left usr/bin/kestova behind"

# --- the .zip -----------------------------------------------------------------------------------
zip=$(make_package "$windows_build" 'kestova-*-windows-x64.zip')
# Which deflate library the Windows build linked, as its configure step said.
if grep -q '^KESTOVA_LIBDEFLATE_SOURCE:' "$windows_build/CMakeCache.txt" &&
   [ -f "$(sed -n 's/^KESTOVA_LIBDEFLATE_SOURCE:[A-Z]*=//p' "$windows_build/CMakeCache.txt")/libdeflate.h" ]; then
  echo libdeflate >"$work/deflate"
else
  echo zlib >"$work/deflate"
fi
[ "$(basename "$zip")" = "kestova-${version}-windows-x64.zip" ] || fail "unexpected name $(basename "$zip")"
python3 - "$zip" "$version" "$work/exe" "$work" <<'PY' || fail "the .zip"
import sys, zipfile
path, version, exe_out, out_dir = sys.argv[1:]
top = f"kestova-{version}-windows-x64/"
with zipfile.ZipFile(path) as z:
    infos = {i.filename: i for i in z.infolist() if not i.is_dir()}
    expected = {top + name for name in ("kestova.exe", "使用说明.txt", "第三方许可.txt", "README.md", "README.en.md")}
    if set(infos) != expected:
        sys.exit(f"files {sorted(infos)}, expected {sorted(expected)}")
    guide = infos[top + "使用说明.txt"]
    # Explorer reads a non-ASCII name as UTF-8 only when the entry says so.
    if not guide.flag_bits & 0x800:
        sys.exit("使用说明.txt is not marked as a UTF-8 name")
    text = z.read(guide)
    if not text.startswith(b"\xef\xbb\xbf"):
        sys.exit("使用说明.txt has no byte-order mark")
    if text.count(b"\n") != text.count(b"\r\n"):
        sys.exit("使用说明.txt has lines not ended by CRLF")
    body = text.decode("utf-8")
    for part in ("setx VLM_API_KEY", "二维码", "Alt+Q", f"Kestova {version}", "kestova.exe"):
        if part not in body:
            sys.exit(f"使用说明.txt does not mention {part}")
    if "@" in body:
        sys.exit("使用说明.txt has an unreplaced @VARIABLE@")
    # The guide's last word on where to read more is the Chinese README, never the English one.
    if "README.en" in body or "README.md" not in body.strip().splitlines()[-1]:
        sys.exit("使用说明.txt does not end by pointing to the Chinese README.md")
    # The licence notes name what kestova.exe links in: libdeflate and its MIT licence, or zlib's
    # where the build fell back to it.
    notes = z.read(top + "第三方许可.txt")
    if not notes.startswith(b"\xef\xbb\xbf") or notes.count(b"\n") != notes.count(b"\r\n"):
        sys.exit("第三方许可.txt is not UTF-8 with a byte-order mark and CRLF lines")
    notes = notes.decode("utf-8")
    deflate = open(f"{out_dir}/deflate").read().strip()
    if deflate == "libdeflate":
        if not ("libdeflate" in notes and "MIT License" in notes and "Eric Biggers" in notes and
                "Permission is hereby granted" in notes):
            sys.exit("第三方许可.txt does not carry libdeflate's MIT licence")
    elif "zlib License" not in notes or "Jean-loup Gailly and Mark Adler" not in notes:
        sys.exit("第三方许可.txt does not carry zlib's licence")
    open(exe_out, "wb").write(z.read(top + "kestova.exe"))
    for name in ("README.md", "README.en.md"):
        open(f"{out_dir}/zip-{name}", "wb").write(z.read(top + name))
PY
check_readme "$work/zip-README.md" README.md
check_readme "$work/zip-README.en.md" README.en.md
[ "$(head -c2 "$work/exe")" = MZ ] || fail "kestova.exe in the .zip is no Windows program"
! grep -qa KESTOVA_ILINK_BASE_URL "$work/exe" || fail "the .zip holds the tests' kestova.exe"
[[ $(x86_64-w64-mingw32-windres -i "$work/exe" -O rc) == *"VALUE \"ProductVersion\", \"$version\""* ]] ||
  fail "kestova.exe in the .zip does not carry version $version"
echo "PASS: $(basename "$deb") ($(stat -c %s "$deb") bytes; Depends: $depends) installs into a clean root; $(basename "$zip") ($(stat -c %s "$zip") bytes) holds kestova.exe, 使用说明.txt, 第三方许可.txt ($(cat "$work/deflate")) and the READMEs"
