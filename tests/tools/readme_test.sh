#!/usr/bin/env bash
# Every command of the README works: each ```sh block after the set-up one
# runs, as written, in a scratch folder laid out like the tree's top (its
# build/release and build/default are this test's build), and must exit 0.
# The release commands must also be ones that scripts/run.sh builds, since
# run.sh is the set-up that a new user has run before them.
#
# A block that starts with X=build/x86 runs the device build's PE: it runs
# when this build is the 32-bit x86 one that can (PE_RUNTIME 1), its
# build/x86 being this build, and is left out, saying so, elsewhere.
#
#   readme_test.sh SOURCE_DIR BUILD_DIR [PE_RUNTIME]
set -euo pipefail
src=$1
build=$2
pe_runtime=${3:-0}
readme=$src/README.md

work=$(mktemp -d "${TMPDIR:-/tmp}/readme-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build"
ln -s "$build" "$work/build/release"
ln -s "$build" "$work/build/default"
((pe_runtime)) && ln -s "$build" "$work/build/x86"
ln -s "$src/scenarios" "$work/scenarios"

# The blocks, one file each; the set-up block (run.sh, test.sh) is what
# made this build and is not run again.
awk -v dir="$work" '
  /^```sh$/ { n++; file = sprintf("%s/block%02d.sh", dir, n); inblock = 1; next }
  /^```$/   { inblock = 0; next }
  inblock   { print > file }
' "$readme"
blocks=("$work"/block*.sh)
((${#blocks[@]} > 1)) || { echo "readme_test: no command blocks found in $readme"; exit 1; }

failed=0
# The targets run.sh builds: every release program a block names is one.
built=($(sed -n 's/^targets=(\(.*\))$/\1/p' "$src/scripts/run.sh"))
((${#built[@]} > 0)) || { echo "readme_test: scripts/run.sh names no targets"; exit 1; }
for block in "${blocks[@]}"; do
  if grep -q 'scripts/run.sh\|scripts/test.sh' "$block"; then continue; fi
  grep -q '^B=build/release' "$block" || continue
  for path in $(grep -o '\$B/[^ "]*' "$block" | sort -u); do
    name=$(basename "$path")
    target=${name#lib}
    target=${target%.so}
    found=0
    for t in "${built[@]}"; do [[ $t == "$target" ]] && found=1; done
    if ((!found)); then
      echo "readme_test: $path (target $target) is not built by scripts/run.sh (${built[*]})"
      failed=1
    fi
  done
done

# gdb runs the program it is given when it can trace it here.
can_debug=0
if command -v gdb >/dev/null &&
   gdb -batch -ex run --args /bin/true >/dev/null 2>&1; then
  can_debug=1
fi

# A reader types the blocks into one shell: a block sees the variables that
# the ones before it set (B=...).
settings=""
for block in "${blocks[@]}"; do
  if grep -q 'scripts/run.sh\|scripts/test.sh' "$block"; then continue; fi
  { printf '%s' "$settings"; cat "$block"; } >"$block.run"
  settings+=$(grep -E '^[A-Za-z_][A-Za-z_0-9]*=' "$block" || true)$'\n'
  if grep -q '^X=build/x86' "$block" && ((!pe_runtime)); then
    echo "readme_test: $(basename "$block"): left out, it runs the device build's PE (the x86 build runs it)"
    continue
  fi
  if grep -q '^gdb ' "$block" && ((!can_debug)); then
    echo "readme_test: $(basename "$block"): skipped, gdb cannot run programs here"
    continue
  fi
  # gdb reads its commands from standard input: run the program, then quit.
  # (A leak checker cannot work under a debugger, so a sanitizer build runs
  # the debugged program without it.)
  env=()
  if grep -q '^gdb ' "$block"; then env=(ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"); fi
  if ! (cd "$work" && env "${env[@]}" bash -euo pipefail "$block.run" <<<$'run\nquit' \
          >"$block.out" 2>&1); then
    echo "readme_test: this README block failed:"
    sed 's/^/    /' "$block"
    echo "  its output:"
    sed 's/^/    /' "$block.out" | tail -40
    failed=1
  elif grep -q '^gdb ' "$block" && ! grep -q 'exited normally' "$block.out"; then
    echo "readme_test: the program under gdb did not end normally:"
    tail -20 "$block.out"
    failed=1
  fi
done
exit $failed
