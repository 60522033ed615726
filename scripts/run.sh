#!/usr/bin/env bash
# Builds KIVO and starts the desktop program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"
desktop=build/release/client/desktop/desktop
if [[ ! -x $desktop ]]; then
  echo "built the protocol library; the desktop program is not there yet"
  exit 0
fi
exec "$desktop"
