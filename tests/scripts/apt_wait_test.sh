#!/usr/bin/env bash
# scripts/deps.sh waits for another package manager run's lock
# (scripts/apt_wait.sh), and touches nothing of the machine's packages to
# show it:
# - against a stand-in apt-get on PATH: what it is run with, how often, and
#   when it gives up, for a lock that frees, one that never does and other
#   failures;
# - against the real apt-get, in a sandbox of its own (APT_CONFIG names a
#   configuration whose Dir is a scratch folder: its own lists, cache, dpkg
#   status and lock files, no sources and none of the machine's hooks),
#   while another process holds the sandbox's locks as apt does, with
#   fcntl(2): `update` is started again until the lists' lock is free,
#   `install` waits for dpkg's lock by itself, and a lock held past the
#   deadline fails.  Skipped, with a message, where apt-get cannot run so.
#
#   apt_wait_test.sh SOURCE_DIR
set -euo pipefail
src=$1
# shellcheck source=scripts/apt_wait.sh
source "$src/scripts/apt_wait.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/apt-wait-test.XXXXXX")
holder=""
trap '[[ -n $holder ]] && kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT
failed=0
fail() {
  echo "apt_wait_test: $*"
  failed=1
}

# ---- a stand-in apt-get ----------------------------------------------------------

mkdir -p "$work/bin"
export FAKE_CALLS="$work/calls"
cat >"$work/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
# Records how it was run; fails as FAKE_MODE says.
echo "$LC_ALL $DEBIAN_FRONTEND $*" >>"$FAKE_CALLS"
n=$(grep -vc '^sudo$' "$FAKE_CALLS")
locked() {
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
  exit 100
}
case $FAKE_MODE in
  free) exit 0 ;;
  held-twice) ((n > 2)) || locked; exit 0 ;;
  held) locked ;;
  # What apt-get says when its own wait for dpkg's lock ran out.
  waited-held-twice)
    ((n > 2)) && exit 0
    echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
    exit 100 ;;
  denied)
    echo "E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)" >&2
    echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), are you root?" >&2
    exit 100 ;;
  other) echo "E: Unable to locate package nosuch" >&2; exit 100 ;;
  # apt-get waited for a lock itself, then failed for another reason.
  waited-then-other)
    echo "Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)..." >&2
    echo "E: Unable to locate package nosuch" >&2
    exit 100 ;;
esac
EOF
cat >"$work/bin/sudo" <<'EOF'
#!/usr/bin/env bash
echo "sudo" >>"$FAKE_CALLS"
exec "$@"
EOF
chmod +x "$work/bin/apt-get" "$work/bin/sudo"

# name | mode | seconds to wait | SUDO | exit status | apt-get runs | in its messages ("" none)
cases=(
  "a free lock|free|30||0|1|"
  "a lock that frees|held-twice|30||0|3|waiting for it (up to 30s)"
  "through sudo|held-twice|30|$work/bin/sudo|0|3|waiting for it"
  "a lock still held after apt-get's own wait|waited-held-twice|30||0|3|waiting for it"
  "a lock held past the deadline|held|2||100|-|gave up after 2s"
  "a lock file it may not open|denied|30||100|1|are you root?"
  "another failure|other|30||100|1|Unable to locate package"
  "apt-get's own wait, then another failure|waited-then-other|30||100|1|Unable to locate package"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name mode wait sudo want_rc want_runs want_text <<<"$c"
  : >"$FAKE_CALLS"
  start=$SECONDS
  rc=0
  PATH="$work/bin:$PATH" FAKE_MODE=$mode APT_WAIT_SECONDS=$wait APT_WAIT_EVERY=0.1 SUDO=$sudo \
    apt_get_waiting install -y -qq pkg-a pkg-b 2>"$work/err" || rc=$?
  took=$((SECONDS - start))
  runs=$(grep -vc '^sudo$' "$FAKE_CALLS" || true)
  ((rc == want_rc)) || fail "$name: exit status $rc, expected $want_rc"
  if [[ $want_runs == - ]]; then
    ((runs > 2)) || fail "$name: apt-get ran $runs times; it should have been tried again"
    ((took >= wait && took <= wait + 3)) || fail "$name: gave up after ${took}s, not at ${wait}s"
  else
    ((runs == want_runs)) || fail "$name: apt-get ran $runs times, expected $want_runs"
  fi
  if [[ -n $want_text ]]; then
    grep -qF "$want_text" "$work/err" || fail "$name: no '$want_text' in: $(cat "$work/err")"
  fi
  if [[ $mode != *held* ]] && grep -q "waiting for it" "$work/err"; then
    fail "$name: waited, but no lock was held"
  fi
  # Every run: the C locale, no questions, apt-get's own wait for the rest
  # of the time, then the arguments as given; through sudo when it is set.
  while read -r line; do
    [[ $line == sudo ]] && continue
    [[ $line =~ ^C\ noninteractive\ -o\ DPkg::Lock::Timeout=[0-9]+\ install\ -y\ -qq\ pkg-a\ pkg-b$ ]] ||
      fail "$name: apt-get was run as: $line"
  done <"$FAKE_CALLS"
  if [[ -n $sudo ]]; then
    sudos=$(grep -c '^sudo$' "$FAKE_CALLS" || true)
    ((sudos == runs)) || fail "$name: $sudos of $runs runs through sudo"
  fi
done

# ---- the real apt-get in a sandbox -------------------------------------------------

sb="$work/sandbox"
mkdir -p "$sb"/etc/apt/{apt.conf.d,preferences.d,sources.list.d} "$sb"/var/lib/apt/lists/partial \
  "$sb"/var/cache/apt/archives/partial "$sb"/var/lib/dpkg "$sb"/var/log/apt
: >"$sb/var/lib/dpkg/status"
printf 'Dir "%s/";\nDir::State::status "%s/var/lib/dpkg/status";\n' "$sb" "$sb" >"$sb/apt.conf"
export APT_CONFIG="$sb/apt.conf"

# Holds FILE with an fcntl(2) lock, as apt does, for SECONDS; returns once
# it is held.
hold() {
  rm -f "$work/held"
  /usr/bin/python3 -c '
import fcntl, sys, time
f = open(sys.argv[1], "a")
fcntl.lockf(f, fcntl.LOCK_EX)
open(sys.argv[3], "w").close()
time.sleep(float(sys.argv[2]))' "$1" "$2" "$work/held" &
  holder=$!
  for _ in $(seq 100); do
    [[ -e $work/held ]] && return 0
    sleep 0.05
  done
  fail "the lock holder did not start"
}
release() {
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  holder=""
}

if ! command -v apt-get >/dev/null || ! command -v /usr/bin/python3 >/dev/null; then
  echo "apt_wait_test: skipped the real apt-get: apt-get or python3 is missing"
elif ! (cd "$sb" && LC_ALL=C apt-get update -qq && LC_ALL=C apt-get install -qq) \
        >"$work/probe" 2>&1; then
  echo "apt_wait_test: skipped the real apt-get: it does not run in a sandbox here:"
  sed 's/^/    /' "$work/probe"
else
  # The holder is seen: a bare apt-get fails at once.
  hold "$sb/var/lib/dpkg/lock-frontend" 30
  rc=0
  LC_ALL=C apt-get install -qq >"$work/out" 2>&1 || rc=$?
  if ((rc == 0)) || ! grep -q '^E: Could not get lock' "$work/out"; then
    fail "the sandbox's lock is held, yet a bare apt-get install ran: $(cat "$work/out")"
  fi
  release

  # name | file held | for seconds | apt-get command | seconds to wait | exit status | in the messages | not in them
  real=(
    "update waits for the lists' lock|var/lib/apt/lists/lock|2|update|30|0|waiting for it|gave up"
    "install waits for dpkg's lock itself|var/lib/dpkg/lock-frontend|2|install|30|0||waiting for it"
    "update gives up at the deadline|var/lib/apt/lists/lock|30|update|2|100|gave up after 2s|"
    "install gives up at the deadline|var/lib/dpkg/lock-frontend|30|install|2|100|gave up after 2s|"
  )
  for c in "${real[@]}"; do
    IFS='|' read -r name file for cmd wait want_rc want_text not_text <<<"$c"
    hold "$sb/$file" "$for"
    start=$SECONDS
    rc=0
    (cd "$sb" && SUDO="" APT_WAIT_SECONDS=$wait APT_WAIT_EVERY=0.5 apt_get_waiting -qq "$cmd") \
      >"$work/out" 2>&1 || rc=$?
    took=$((SECONDS - start))
    release
    ((rc == want_rc)) || fail "real apt-get, $name: exit status $rc, expected $want_rc: $(cat "$work/out")"
    if [[ -n $want_text ]]; then
      grep -qF "$want_text" "$work/out" || fail "real apt-get, $name: no '$want_text' in: $(cat "$work/out")"
    fi
    if [[ -n $not_text ]] && grep -qF "$not_text" "$work/out"; then
      fail "real apt-get, $name: '$not_text' in: $(cat "$work/out")"
    fi
    ((want_rc != 0 || took >= 1)) || fail "real apt-get, $name: done in ${took}s, the lock was held for ${for}s"
    ((took <= wait + 5)) || fail "real apt-get, $name: took ${took}s, waiting ${wait}s"
  done
fi
exit $failed
