#!/usr/bin/env bash
# Builds the desktop program (and kivo-bridge, which it starts) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target desktop
exec build/release/bin/desktop
