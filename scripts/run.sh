#!/usr/bin/env bash
# Installs what is missing, builds a Release binary and starts the gateway with the sample
# configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLVANTA_TESTS=OFF \
  -DKOLVANTA_BENCH=OFF >/dev/null
cmake --build build-release -j"$(nproc)" --target kolvanta

workdir=build-release/run
mkdir -p "$workdir"
cp examples/config.json "$workdir/config.json"
cd "$workdir"
exec ../main/kolvanta
