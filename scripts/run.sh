#!/usr/bin/env bash
# Build the optimised tree and run the main job: voltmon-sim with its embedded
# default scenario (a day in the life of the device).  Extra arguments go to
# voltmon-sim, e.g. `scripts/run.sh --plot day.png` or `scripts/run.sh --json`.
#
# Standard output carries only what voltmon-sim writes, so that it can be
# piped (`scripts/run.sh --json | python3 -m json.tool`).  Everything about
# the set-up and the build goes to standard error: one line of progress, the
# compiler's warnings if there are any, and the whole log when a step fails.
# Only the host programs (voltmon-sim, voltmon-device, quillon) and what they
# load at run time (the driver builds, among them the second one the README's
# tour stages, the installer) are built, so that every command of the README
# works afterwards; JOBS=N sets the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh >&2

log=$(mktemp "${TMPDIR:-/tmp}/voltmon-run-build.XXXXXX")
trap 'rm -f "$log"' EXIT

tty=0
[[ -t 2 ]] && tty=1
status() {  # one line of progress, redrawn in place on a terminal
  if ((tty)); then printf '\r\033[K%s' "$1" >&2; fi
}
fail() {
  ((tty)) && printf '\r\033[K' >&2
  cat "$log" >&2
  echo "run.sh: $1 failed (its output is above)" >&2
  exit 1
}

status "run.sh: configuring the release build"
cmake --preset release >"$log" 2>&1 || fail "configuring the build"

# The README's test reads this line: the targets its release commands need.
targets=(voltmon-sim voltmon-device quillon voltmon_device_alt)

start=$SECONDS
status "run.sh: building the host programs"
# Ninja's "[done/total] ..." lines become the one progress line.
set +e
cmake --build --preset release --target "${targets[@]}" -j "${JOBS:-$(nproc)}" 2>&1 |
  tee "$log" |
  while IFS= read -r line; do
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
      status "run.sh: building the host programs ${BASH_REMATCH[1]}/${BASH_REMATCH[2]}"
    fi
  done
rc=${PIPESTATUS[0]}
set -e
((rc == 0)) || fail "building the host programs"

steps=$(grep -c '^\[[1-9][0-9]*/[0-9]*\]' "$log" || true)
if ((steps == 0)); then
  summary="run.sh: the host programs are up to date"
else
  summary="run.sh: built the host programs ($steps steps, $((SECONDS - start)) s)"
fi
if ((tty)); then printf '\r\033[K%s\n' "$summary" >&2; else echo "$summary" >&2; fi
# Warnings are never hidden: the build is meant to have none.
if grep -q 'warning:' "$log"; then
  grep -v '^\[[0-9]*/[0-9]*\]' "$log" >&2
  echo "run.sh: the build gave compiler warnings (above)" >&2
fi

exec build/release/host/sim/voltmon-sim "$@"
