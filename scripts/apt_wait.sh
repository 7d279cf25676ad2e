# shellcheck shell=bash
# apt-get that waits for another package manager run to let go of its lock,
# for scripts/deps.sh (which sources this file, as its test does).
#
# An install started while another one runs (a second deps.sh, an install in
# another terminal, unattended-upgrades) would otherwise fail at once with
# "Could not get lock".  apt-get waits for dpkg's locks itself when told how
# long (DPkg::Lock::Timeout, apt 1.9.11 and later), and takes the lock the
# moment it is free.  That covers `install` but not `update`, which never
# waits for its lock on the package lists, nor the download cache's lock; so
# a run that still fails because a lock is held ("E: Could not get lock",
# or after apt-get's own wait "..., is another process using it?"; not a
# lock file it may not open, "are you root?") is started again every few
# seconds until the same deadline.  A run that did not get its lock has
# changed nothing, so starting it again is safe.  (A wait of our own on the
# lock files would not do: apt locks them with fcntl(2), which flock(1)'s
# locks do not see, and fuser(1) only tells that a file is open, which may
# change before apt-get starts.)  apt-get runs in the C locale, so that its
# message is recognised whatever the user's language.
#
#   APT_WAIT_SECONDS  how long to wait for the locks in all (default 300)
#   APT_WAIT_EVERY    seconds between two runs that found a lock held (default 5)

# apt_lock_held FILE: whether apt-get's messages in FILE say that another
# process holds a lock it needs.
apt_lock_held() {
  grep -qE '^E: (Could not get lock |.*, is another process using it\?$)' "$1"
}

# apt_get_waiting ARGS...: `apt-get ARGS` (through $SUDO when it is set),
# non-interactive, waiting for the package manager's locks; its exit status.
apt_get_waiting() {
  local wait=${APT_WAIT_SECONDS:-300} every=${APT_WAIT_EVERY:-5}
  local deadline=$((SECONDS + wait)) err rc said=0
  err=$(mktemp)
  while :; do
    rc=0
    ${SUDO:-} env LC_ALL=C DEBIAN_FRONTEND=noninteractive \
      apt-get -o DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 0)) "$@" \
      2>"$err" || rc=$?
    if ((rc == 0)) || ! apt_lock_held "$err"; then
      cat "$err" >&2
      break
    fi
    if ((SECONDS >= deadline)); then
      cat "$err" >&2
      echo "deps: gave up after ${wait}s waiting for the package manager's lock" >&2
      break
    fi
    if ((!said)); then
      grep '^E: ' "$err" >&2
      echo "deps: another package manager run holds its lock: waiting for it (up to ${wait}s)" >&2
      said=1
    fi
    sleep "$every"
  done
  rm -f "$err"
  return "$rc"
}
