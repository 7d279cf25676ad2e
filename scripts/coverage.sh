#!/usr/bin/env bash
# Line and branch coverage of the deliverables (driver/ and installer/).
#
#   scripts/coverage.sh               the whole test suite (ctest)
#   scripts/coverage.sh SCENARIO...   only these scenario files, each run by
#                                     voltmon-sim: what a scenario reaches
#
# Builds the `coverage` preset (build/coverage), clears the counters of any
# earlier run, runs, and writes build/coverage/report/index.html (a page per
# file, lines and branches) and build/coverage/report/coverage.xml
# (Cobertura); the last two lines printed are the percentages.  Exit status:
# 0 done, 1 a test or scenario failed (the report is still written), 2 bad
# arguments (nothing built or run).  JOBS=N limits the build's parallelism.
set -euo pipefail

usage() { sed -n '2,/^set -e/{/^set -e/d;s/^# \{0,1\}//;p}' "$0"; }
scenarios=()
for arg in "$@"; do
  case "$arg" in
    -h|--help) usage; exit 0 ;;
    -*) echo "coverage: unknown option $arg (see --help)" >&2; exit 2 ;;
  esac
  if [[ ! -f "$arg" || ! -r "$arg" ]]; then
    echo "coverage: no such scenario file: $arg" >&2
    exit 2
  fi
  scenarios+=("$(cd "$(dirname "$arg")" && pwd)/$(basename "$arg")")
done

cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/coverage
report=$build/report
jobs=${JOBS:-$(nproc)}
((jobs > 8)) && jobs=8

bash scripts/deps.sh
cmake --preset coverage >/dev/null
cmake --build --preset coverage -j "$jobs"

# Counters of this run only.
find "$build" -name '*.gcda' -delete

status=0
if ((${#scenarios[@]} == 0)); then
  ctest --preset coverage -j "$jobs" || status=1
else
  for scenario in "${scenarios[@]}"; do
    echo "coverage: $scenario"
    "$build/host/sim/voltmon-sim" "$scenario" >/dev/null || {
      echo "coverage: voltmon-sim failed on $scenario" >&2
      status=1
    }
  done
fi

rm -rf "$report"
mkdir -p "$report"
gcovr --root "$root" --object-directory "$build" \
  --filter "$root/driver/" --filter "$root/installer/" \
  --exclude-directories "$build/CMakeFiles/[0-9][^/]*" \
  --html-details "$report/index.html" --xml-pretty --xml "$report/coverage.xml" \
  --print-summary
echo "coverage: report in $report/index.html, Cobertura XML in $report/coverage.xml"
exit "$status"
