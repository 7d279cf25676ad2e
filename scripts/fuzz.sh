#!/usr/bin/env bash
# Builds the fuzz harnesses (preset `fuzz`: clang, ASan+UBSan, libFuzzer; and
# preset `fuzz-x86`, the same for 32-bit x86, for ioctl_pe: the IOCTL harness
# on the device build's voltmon.dll) and runs each for a while, one after the
# other.
#
#   scripts/fuzz.sh [--time SECONDS] [--jobs N] [--merge] [NAME...]
#
# --time    seconds per harness (default 60)
# --jobs    parallel fuzzing processes per harness (default 1)
# --merge   afterwards, add to fuzz/corpus/NAME the inputs of the kept corpus
#           that reach code the seeds do not (review, then commit them)
# NAME      harnesses to run (default all: regtext scenario ioctl pe_loader
#           ioctl_pe, which needs the i386 packages: scripts/deps.sh --x86)
#
# Each harness starts from its seed corpus in fuzz/corpus/NAME (ioctl_pe from
# ioctl's: the same inputs) and keeps what it finds in
# build/PRESET/corpus/NAME, so a later run goes on from there; the seeds in
# the tree are never changed.  A failing input is written to
# build/PRESET/crashes/NAME/ and the script ends non-zero; replay it with
#   build/PRESET/fuzz/NAME_fuzz build/PRESET/crashes/NAME/crash-...
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
jobs=1
merge=0
names=()
while (($#)); do
  case "$1" in
    --time) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --merge) merge=1; shift ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) names+=("$1"); shift ;;
  esac
done
[[ "$seconds" =~ ^[0-9]+$ && "$seconds" -gt 0 ]] || { echo "fuzz.sh: --time wants a positive number of seconds" >&2; exit 2; }
[[ "$jobs" =~ ^[0-9]+$ && "$jobs" -gt 0 ]] || { echo "fuzz.sh: --jobs wants a positive number" >&2; exit 2; }
((${#names[@]})) || names=(regtext scenario ioctl pe_loader ioctl_pe)
# The preset and the seed corpus of a harness.
preset_of() { [[ "$1" == ioctl_pe ]] && echo fuzz-x86 || echo fuzz; }
seeds_of() { [[ "$1" == ioctl_pe ]] && echo ioctl || echo "$1"; }
for name in "${names[@]}"; do
  [[ -d "fuzz/corpus/$(seeds_of "$name")" ]] || { echo "fuzz.sh: no harness named '$name'" >&2; exit 2; }
done

for preset in fuzz fuzz-x86; do
  targets=()
  for name in "${names[@]}"; do
    [[ "$(preset_of "$name")" == "$preset" ]] && targets+=("${name}_fuzz")
  done
  ((${#targets[@]})) || continue
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "${BUILD_JOBS:-$(nproc)}" --target "${targets[@]}"
done

# libFuzzer's engine links the C++ runtime ahead of the shared sanitizer
# runtime, which is harmless here (see fuzz/sanitizer_options.cpp).
export ASAN_OPTIONS="${ASAN_OPTIONS:-allow_user_segv_handler=1:detect_leaks=1:verify_asan_link_order=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
# The leak check at exit reads the suppressions the ASan test presets use.
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0}"
failed=()
for name in "${names[@]}"; do
  build="build/$(preset_of "$name")"
  seeds="fuzz/corpus/$(seeds_of "$name")"
  work="$build/corpus/$name"
  crashes="$build/crashes/$name"
  mkdir -p "$work" "$crashes"
  echo "=== fuzz: $name for ${seconds}s ==="
  args=(-max_total_time="$seconds" -timeout=20 -print_final_stats=1
        -artifact_prefix="$crashes/" "$work" "$seeds")
  if ((jobs > 1)); then
    args=(-fork="$jobs" -ignore_crashes=0 "${args[@]}")
  fi
  if ! "$build/fuzz/${name}_fuzz" "${args[@]}" 2>"$build/$name.log"; then
    failed+=("$name")
    tail -n 60 "$build/$name.log" >&2
  else
    grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$build/$name.log" || true
    if ((merge)); then
      "$build/fuzz/${name}_fuzz" -merge=1 "$seeds" "$work" 2>>"$build/$name.log"
      echo "fuzz: $seeds now holds $(ls "$seeds" | wc -l) inputs"
    fi
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: failures in ${failed[*]} (inputs in build/fuzz*/crashes/)" >&2
  exit 1
fi
echo "fuzz: nothing found"
