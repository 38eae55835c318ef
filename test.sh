#!/usr/bin/env bash
# Installs what the tests need, builds everything (the Windows cross-build included), runs every
# test and checks the packages. Idempotent; quick when everything is already there. Prints how
# long each stage took at the end.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh

# Records how long the stage that just ended took; `stage_report` prints them all.
stage_start=$SECONDS
stage_times=()
stage_done() {
  stage_times+=("$(printf '%-34s %4d s' "$1" $((SECONDS - stage_start)))")
  stage_start=$SECONDS
}
stage_report() {
  echo "test.sh: stage times (wall clock)"
  printf '  %s\n' "${stage_times[@]}" "$(printf '%-34s %4d s' total "$SECONDS")"
}

# What the Linux build and its tests need now; the rest comes in the background below.
install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
# Node.js and npm only where npm is missing: a Node.js from another source (NodeSource) brings
# its own npm, which Debian's npm package conflicts with.
command -v npm >/dev/null || install_packages "${NODE_PACKAGES[@]}"

# posthog-node for the telemetry cross-check, into its git-ignored node_modules; again only when
# the lock file has changed since.
node_dir=tests/telemetry/node
if [ ! -f "$node_dir/node_modules/.package-lock.json" ] ||
   [ "$node_dir/package-lock.json" -nt "$node_dir/node_modules/.package-lock.json" ]; then
  (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
# Debian's libdeflate source for the Windows build, once (build/sources/libdeflate).
fetch_libdeflate_source build
stage_done "packages (apt, npm)"

# Every C++ file in the style of .clang-format, before anything is built.
scripts/format-check.sh

jobs=$(nproc)
# The rest in the background at the lowest priority, taking the processor time that the test
# runs below leave idle (most of it is waiting): the packages of the later builds and of Wine
# (on a fresh machine about half of the download, fetched while the Linux build compiles), the
# Windows build (kestova.exe, app/e2e/kestova.exe for the Wine tests, the probe), then asan with
# the fuzz targets, then tsan. Each build marks itself done with build/<preset>/.built.
mkdir -p build
rm -f build/windows/.built build/asan/.built build/tsan/.built
set -m  # its own process group, so that it can be stopped as a whole
nice -n 19 bash -c 'set -e
  source scripts/packages.sh
  install_packages "${CROSS_PACKAGES[@]}" "${SANITIZER_PACKAGES[@]}" "${WINE_PACKAGES[@]}"
  for preset in windows asan tsan; do
    start=$SECONDS
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j"$1"
    echo "$((SECONDS - start))" >"build/$preset/.built"
  done' builds "$jobs" >build/background-builds.log 2>&1 &
builds=$!
set +m
trap 'kill -- -"$builds" 2>/dev/null || true' EXIT

# One Linux build serves the tests, the benchmarks, the .deb and, as app/e2e/kestova, the
# end-to-end runs (the same program with the iLink address taken from the environment).
# Tests and benchmarks on whatever ./run.sh left in the cache.
cmake --preset linux -DKESTOVA_BUILD_TESTS=ON -DKESTOVA_BUILD_BENCH=ON >/dev/null
cmake --build --preset linux -j"$jobs"
stage_done "build linux"

# Waits for the background build of a preset; stops the script when those builds failed.
await_build() {
  until [ -f "build/$1/.built" ]; do
    if ! kill -0 "$builds" 2>/dev/null; then
      tail -n 40 build/background-builds.log >&2
      echo "test.sh: the $1 build failed (build/background-builds.log)" >&2
      exit 1
    fi
    sleep 1
  done
  echo "test.sh: the $1 build took $(cat "build/$1/.built") s in the background"
}

# The Linux suites first, while the Windows build runs; then the tests of the Windows build
# (under Wine, every run with a fresh prefix) and the packages (.deb and .zip made by CPack).
windows_tests='^system_(win_|packages$)'
# A run that finds no tests fails: it would otherwise pass with nothing tested.
ctest --test-dir build/linux --output-on-failure --no-tests=error -j"$jobs" --timeout 900 -E "$windows_tests"
stage_done "tests linux"
await_build windows
stage_done "wait for the windows build"
rm -rf build/linux/wine
# A Wine run may fail to start a program now and then (seen once in many runs: kestova.exe never
# appeared in 60 s, and passed at once when run again): each gets a second try.
KESTOVA_WINDOWS_BUILD=$PWD/build/windows ctest --test-dir build/linux --output-on-failure --no-tests=error --timeout 900 \
  --repeat until-pass:2 -R "$windows_tests"
stage_done "tests wine and packages"

# The unit, integration and Linux end-to-end suites again under AddressSanitizer with
# UndefinedBehaviorSanitizer (the fuzz targets' corpora replayed among them), then under
# ThreadSanitizer; the test presets leave out only the Wine tests and the packages.
await_build asan
stage_done "wait for the asan build"
ctest --preset asan
stage_done "tests asan"
await_build tsan
stage_done "wait for the tsan build"
ctest --preset tsan
stage_done "tests tsan"
# Each fuzz target for 20 s from its committed corpus (the corpora are also replayed under asan).
scripts/fuzz.sh 20
stage_done "fuzzing"
# The macOS type-check, against an SDK that the developer names (never part of this repository).
if [ -n "${KESTOVA_MACOS_SDK:-}" ]; then
  install_packages clang-16 llvm-16 python3-yaml libdeflate-dev
  scripts/macos-check.sh "$KESTOVA_MACOS_SDK"
  stage_done "macOS type-check"
else
  echo "test.sh: skipped the macOS type-check (set KESTOVA_MACOS_SDK to a macOS SDK folder to run it)"
fi
stage_report
echo "test.sh: all tests passed; build/windows/app/kestova.exe built; packages in build/linux/packages and build/windows/packages"
