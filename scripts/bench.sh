#!/usr/bin/env bash
# Build the optimised tree and run every benchmark.  They assert nothing; each
# prints its measurements and, where it has one, the ratio to its goal.
# `scripts/bench.sh --brief` keeps each measurement short (as CI runs them):
# the year of polling (year_bench) runs a month.  JOBS=N limits the build's
# parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
brief=0
[[ "${1:-}" == "--brief" ]] && brief=1
cmake --preset release >/dev/null
cmake --build --preset release -j "${JOBS:-$(nproc)}"
for b in build/release/bench/*/*_bench; do
  args=()
  if ((brief)); then
    case "$(basename "$b")" in
      year_bench) args=(--brief) ;;
      *) args=(--benchmark_min_time=0.05) ;;
    esac
  fi
  echo "=== $(basename "$b")"
  "$b" "${args[@]}" 2>&1 | grep -v '^\*\*\*WARNING\*\*\* Library was built as DEBUG'
done
