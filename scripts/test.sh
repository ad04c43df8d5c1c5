#!/usr/bin/env bash
# Sets everything up, builds (Release) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# playwright-core and axe-core for the browser tests, exactly as package-lock.json pins them
npm ci --no-audit --no-fund
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300
