#!/usr/bin/env bash
# Builds the fuzz harnesses (preset `fuzz`: clang, ASan+UBSan, libFuzzer) and
# runs each for a while, one after the other.
#
#   scripts/fuzz.sh [--time SECONDS] [--jobs N] [--merge] [NAME...]
#
# --time    seconds per harness (default 60)
# --jobs    parallel fuzzing processes per harness (default 1)
# --merge   afterwards, add to fuzz/corpus/NAME the inputs of the kept corpus
#           that reach code the seeds do not (review, then commit them)
# NAME      harnesses to run (default all: regtext scenario ioctl pe_loader)
#
# Each harness starts from its seed corpus in fuzz/corpus/NAME and keeps what
# it finds in build/fuzz/corpus/NAME, so a later run goes on from there; the
# seeds in the tree are never changed.  A failing input is written to
# build/fuzz/crashes/NAME/ and the script ends non-zero; replay it with
#   build/fuzz/fuzz/NAME_fuzz build/fuzz/crashes/NAME/crash-...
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
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) names+=("$1"); shift ;;
  esac
done
[[ "$seconds" =~ ^[0-9]+$ && "$seconds" -gt 0 ]] || { echo "fuzz.sh: --time wants a positive number of seconds" >&2; exit 2; }
[[ "$jobs" =~ ^[0-9]+$ && "$jobs" -gt 0 ]] || { echo "fuzz.sh: --jobs wants a positive number" >&2; exit 2; }
((${#names[@]})) || names=(regtext scenario ioctl pe_loader)
for name in "${names[@]}"; do
  [[ -d "fuzz/corpus/$name" ]] || { echo "fuzz.sh: no harness named '$name'" >&2; exit 2; }
done

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${BUILD_JOBS:-$(nproc)}" --target "${names[@]/%/_fuzz}"

# libFuzzer's engine links the C++ runtime ahead of the shared sanitizer
# runtime, which is harmless here (see fuzz/sanitizer_options.cpp).
export ASAN_OPTIONS="${ASAN_OPTIONS:-allow_user_segv_handler=1:detect_leaks=1:verify_asan_link_order=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
failed=()
for name in "${names[@]}"; do
  work="build/fuzz/corpus/$name"
  crashes="build/fuzz/crashes/$name"
  mkdir -p "$work" "$crashes"
  echo "=== fuzz: $name for ${seconds}s ==="
  args=(-max_total_time="$seconds" -timeout=20 -print_final_stats=1
        -artifact_prefix="$crashes/" "$work" "fuzz/corpus/$name")
  if ((jobs > 1)); then
    args=(-fork="$jobs" -ignore_crashes=0 "${args[@]}")
  fi
  if ! "build/fuzz/fuzz/${name}_fuzz" "${args[@]}" 2>"build/fuzz/$name.log"; then
    failed+=("$name")
    tail -n 60 "build/fuzz/$name.log" >&2
  else
    grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "build/fuzz/$name.log" || true
    if ((merge)); then
      "build/fuzz/fuzz/${name}_fuzz" -merge=1 "fuzz/corpus/$name" "$work" 2>>"build/fuzz/$name.log"
      echo "fuzz: fuzz/corpus/$name now holds $(ls "fuzz/corpus/$name" | wc -l) inputs"
    fi
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: failures in ${failed[*]} (inputs in build/fuzz/crashes/)" >&2
  exit 1
fi
echo "fuzz: nothing found"
