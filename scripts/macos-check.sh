#!/usr/bin/env bash
# Type-checks the macOS build on Linux against a macOS SDK: Debian's clang-16 with -fsyntax-only
# for arm64-apple-macos14.0 and x86_64-apple-macos14.0, over every file the macOS build compiles,
# with the build's own definitions (.mm files as Objective-C++ with ARC); then compiles objects
# and checks every undefined symbol against the .tbd stubs of the libraries and frameworks that
# the macOS build links. Reports each error with file and line; exits 1 when there was one.
#
#   scripts/macos-check.sh SDK_DIR
#
# SDK_DIR holds System/Library/Frameworks, usr/include and usr/lib of a macOS SDK (Apple's
# licence forbids putting one into this repository). An SDK without ScreenCaptureKit is
# completed by the declarations in scripts/macos/include. Environment: KESTOVA_MACOS_CLANG
# (default clang-16), KESTOVA_MACOS_CHECK_DIR (default build/macos-check), KESTOVA_MACOS_JOBS.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 SDK_DIR   (a macOS SDK folder: System/Library/Frameworks, usr/include, usr/lib)" >&2
  exit 2
fi
sdk=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
clang=${KESTOVA_MACOS_CLANG:-clang-16}
suffix=${clang#clang}
work=${KESTOVA_MACOS_CHECK_DIR:-$root/build/macos-check}
jobs=${KESTOVA_MACOS_JOBS:-2}

for f in usr/include/stdio.h usr/include/c++/v1/vector System/Library/Frameworks/CoreGraphics.framework; do
  if [ ! -e "$sdk/$f" ]; then
    echo "macos-check: $sdk is not a macOS SDK folder (no $f)" >&2
    exit 2
  fi
done
for tool in "$clang" "clang++$suffix" "llvm-nm$suffix" cmake python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "macos-check: $tool is missing (Debian: apt-get install clang-16 llvm-16 lld-16 cmake python3-yaml)" >&2
    exit 2
  fi
done
python3 -c 'import yaml' 2>/dev/null || { echo "macos-check: python3-yaml is missing" >&2; exit 2; }

# What Homebrew would give the build: libdeflate's header (the host's; only its declarations
# matter) and a stand-in libdeflate.a, whose symbols the check takes from that header.
header=${KESTOVA_MACOS_LIBDEFLATE_H:-/usr/include/libdeflate.h}
if [ ! -f "$header" ]; then
  echo "macos-check: $header is missing (Debian: apt-get install libdeflate-dev)" >&2
  exit 2
fi
deps=$work/deps
mkdir -p "$deps/include" "$deps/lib"
cp "$header" "$deps/include/libdeflate.h"
: >"$deps/lib/libdeflate.a"
# An SDK without libcurl's stub still has its headers: an empty stand-in lets the build
# configure, and the symbol check counts curl's symbols as unchecked.
rm -f "$deps/lib/libcurl.tbd"
if ! ls "$sdk"/usr/lib/libcurl*.tbd >/dev/null 2>&1; then
  : >"$deps/lib/libcurl.tbd"
fi

extra=""
if [ ! -d "$sdk/System/Library/Frameworks/ScreenCaptureKit.framework/Headers" ]; then
  echo "macos-check: $sdk has no ScreenCaptureKit; using the declarations in scripts/macos/include"
  extra="-isystem $root/scripts/macos/include"
fi

status=0
for arch in arm64 x86_64; do
  build=$work/$arch
  if ! KESTOVA_MACOS_SDK=$sdk KESTOVA_MACOS_DEPS=$deps KESTOVA_MACOS_CLANG=$clang \
    cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/scripts/macos/toolchain.cmake" \
      -DCMAKE_OSX_ARCHITECTURES="$arch" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=/ \
      -DKESTOVA_BUILD_TESTS=OFF -DKESTOVA_BUILD_BENCH=OFF \
      -DCMAKE_CXX_FLAGS="$extra" -DCMAKE_OBJCXX_FLAGS="$extra" >"$work/configure-$arch.log" 2>&1; then
    tail -n 30 "$work/configure-$arch.log" >&2
    echo "macos-check: $arch: configuring the macOS build failed ($work/configure-$arch.log)" >&2
    exit 2
  fi
  python3 "$root/scripts/macos/check.py" --build "$build" --sdk "$sdk" --arch "$arch" \
    --nm "llvm-nm$suffix" --link-txt "$build/app/CMakeFiles/kestova.dir/link.txt" \
    --libdeflate-header "$deps/include/libdeflate.h" --jobs "$jobs" || status=1
done
if [ "$status" -eq 0 ]; then
  echo "macos-check: passed for arm64 and x86_64 against $sdk"
else
  echo "macos-check: FAILED" >&2
fi
exit "$status"
