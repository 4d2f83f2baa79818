#!/usr/bin/env bash
# Builds the program and runs the main job: the simulated echo source through the
# processing chain of a bundled experiment, storing its blocks under ./data.
# Usage: scripts/run-example.sh [experiment file] [number of blocks]
set -euo pipefail
cd "$(dirname "$0")/.."

experiment=${1:-examples/spectra.racp}
blocks=${2:-20}

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target radar-acq -j "$(nproc)"

./build/radar-acq --cbsim -rf "$experiment" --blocks "$blocks"
