#!/usr/bin/env bash
# Installs what the tests need, builds everything (the Windows cross-build included) and runs
# every test. Idempotent; quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh

install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${WINE_PACKAGES[@]}"

# posthog-node for the telemetry cross-check, into its git-ignored node_modules; again only when
# the lock file has changed since.
node_dir=tests/telemetry/node
if [ ! -f "$node_dir/node_modules/.package-lock.json" ] ||
   [ "$node_dir/package-lock.json" -nt "$node_dir/node_modules/.package-lock.json" ]; then
  (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi

jobs=$(nproc)
cmake --preset linux >/dev/null
cmake --build --preset linux -j"$jobs"
# kestova and kestova.exe for the end-to-end runs: the same program with the iLink service at the
# fake's port.
cmake --preset e2e >/dev/null
cmake --build --preset e2e -j"$jobs"
cmake --preset windows-e2e >/dev/null
cmake --build --preset windows-e2e -j"$jobs"
# The Windows builds come before the tests: the Wine system tests run their kestova.exe.
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$jobs"

# The sanitizer builds (asan with the fuzz targets, tsan) in the background at the lowest
# priority: they take the processor time that the test runs below leave idle (most of it is
# waiting). Each build marks itself done with build/<preset>/.built.
rm -f build/asan/.built build/tsan/.built
set -m  # its own process group, so that it can be stopped as a whole
nice -n 19 bash -c 'set -e
  for preset in asan tsan; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j"$1"
    : >"build/$preset/.built"
  done' builds "$jobs" >build/sanitizer-builds.log 2>&1 &
builds=$!
set +m
trap 'kill -- -"$builds" 2>/dev/null || true' EXIT

# Waits for the background build of a preset; stops the script when those builds failed.
await_build() {
  until [ -f "build/$1/.built" ]; do
    if ! kill -0 "$builds" 2>/dev/null; then
      tail -n 40 build/sanitizer-builds.log >&2
      echo "test.sh: the $1 build failed (build/sanitizer-builds.log)" >&2
      exit 1
    fi
    sleep 1
  done
}

# Every run makes its Wine prefix afresh.
rm -rf build/linux/wine
KESTOVA_WINDOWS_BUILD=$PWD/build/windows KESTOVA_WINDOWS_E2E_BUILD=$PWD/build/windows-e2e ctest --test-dir build/linux --output-on-failure -j"$jobs" --timeout 900

# The unit, integration and Linux end-to-end suites again under AddressSanitizer with
# UndefinedBehaviorSanitizer (the fuzz targets' corpora replayed among them), then under
# ThreadSanitizer; the test presets leave out only the Wine tests.
await_build asan
ctest --preset asan
await_build tsan
ctest --preset tsan
# Each fuzz target for 30 s from its committed corpus.
scripts/fuzz.sh 30
# The macOS type-check, against an SDK that the developer names (never part of this repository).
if [ -n "${KESTOVA_MACOS_SDK:-}" ]; then
  install_packages clang-16 llvm-16 python3-yaml libdeflate-dev
  scripts/macos-check.sh "$KESTOVA_MACOS_SDK"
else
  echo "test.sh: skipped the macOS type-check (set KESTOVA_MACOS_SDK to a macOS SDK folder to run it)"
fi
echo "test.sh: all tests passed; build/windows/app/kestova.exe built"
