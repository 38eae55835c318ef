#!/usr/bin/env bash
# Installs what is missing, builds kestova and runs it.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh

install_packages "${BUILD_PACKAGES[@]}"
cmake --preset linux -DKESTOVA_BUILD_TESTS=OFF -DKESTOVA_BUILD_BENCH=OFF >/dev/null
cmake --build --preset linux -j"$(nproc)" --target kestova
exec build/linux/app/kestova "$@"
