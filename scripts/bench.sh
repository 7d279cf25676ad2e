#!/usr/bin/env bash
# Build the optimised tree and run every benchmark.  They assert nothing; each
# prints its measurements and, where it has one, the ratio to its goal.
# `scripts/bench.sh --brief` keeps each measurement short (as CI runs them).
set -euo pipefail
cd "$(dirname "$0")/.."
args=()
[[ "${1:-}" == "--brief" ]] && args=(--benchmark_min_time=0.05)
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
for b in build/release/bench/*/*_bench; do
  echo "=== $(basename "$b")"
  "$b" "${args[@]}" 2>&1 | grep -v '^\*\*\*WARNING\*\*\* Library was built as DEBUG'
done
