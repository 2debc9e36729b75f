#!/usr/bin/env bash
# Builds Cogniflux and runs the demo: a 2-4-1 network learns XOR, is saved, loaded back and run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target xor-example
mkdir -p build/demo
build/xor-example build/demo/xor.network
