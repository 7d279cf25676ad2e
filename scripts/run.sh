#!/usr/bin/env bash
# Build the optimised tree and run the main job: voltmon-sim with its embedded
# default scenario (a day in the life of the device).  Extra arguments go to
# voltmon-sim, e.g. `scripts/run.sh --plot day.svg`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
exec build/release/host/sim/voltmon-sim "$@"
