#!/usr/bin/env bash
# Builds Cogniflux and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
echo "nothing to demonstrate yet"
