#!/usr/bin/env bash
# clang-tidy over every source of the tree, with the checks in .clang-tidy
# (warnings are errors); uses the default build's compile database.
set -uo pipefail
cd "$(dirname "$0")/.."
[[ -f build/default/compile_commands.json ]] || cmake --preset default >/dev/null || exit 1
out=$(ls driver/*/*.cpp installer/*.cpp host/*/src/*.cpp host/*/src/*/*.cpp host/*/tools/*.cpp 2>/dev/null |
  xargs -P "$(nproc)" -n 4 clang-tidy -p build/default --quiet 2>&1)
rc=$?
grep -E "(warning|error):" <<<"$out" || true
if ((rc != 0)); then echo "tidy: findings above"; exit 1; fi
echo "tidy: clean"
