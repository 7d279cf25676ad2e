#!/usr/bin/env bash
# scripts/deps.sh decides what to install from what dpkg reports: each case
# runs it against stand-in dpkg, dpkg-query, apt-get and sudo commands that
# read a made-up machine (its installed packages with their architectures,
# its foreign architectures) and log what they are asked to do, so nothing
# on this machine is queried or changed.
#
#   deps_test.sh SOURCE_DIR
set -euo pipefail
deps=$1/scripts/deps.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/deps-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir -p "$bin"

# The made-up machine: $work/installed holds "name arch" lines, $work/foreign
# the foreign architectures; every command the script runs goes to $work/log.
cat >"$bin/dpkg" <<'EOF'
#!/usr/bin/env bash
case $1 in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) cat "$DEPS_TEST/foreign" ;;
  *) echo "dpkg $*" >>"$DEPS_TEST/log" ;;
esac
EOF
# dpkg-query -W -f='${Architecture} ${Status}\n' NAME[:ARCH], as dpkg-query
# answers it: every architecture's copy of a bare name.
cat >"$bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
query=${!#}
name=${query%%:*} arch=
[[ $query == *:* ]] && arch=${query#*:}
found=0
while read -r n a; do
  [[ $n == "$name" && ( -z $arch || $a == "$arch" ) ]] || continue
  echo "$a install ok installed"
  found=1
done <"$DEPS_TEST/installed"
((found)) || { echo "dpkg-query: no packages found matching $query" >&2; exit 1; }
EOF
cat >"$bin/apt-get" <<'EOF'
#!/usr/bin/env bash
# The lock's time-out is apt_wait.sh's business (its own test checks it).
args=()
for a in "$@"; do [[ $a == -o || $a == DPkg::Lock::Timeout=* ]] || args+=("$a"); done
echo "apt-get ${args[*]}" >>"$DEPS_TEST/log"
EOF
cat >"$bin/sudo" <<'EOF'
#!/usr/bin/env bash
exec "$@"
EOF
chmod +x "$bin"/*
export DEPS_TEST=$work PATH=$bin:$PATH

base=(cmake ninja-build g++ clang llvm libgtest-dev libgmock-dev googletest libbenchmark-dev
      libpng-dev libcairo2-dev libxml2-dev lld perl libxml2-utils python3-tap chromium)
all=(nlohmann-json3-dev libcli11-dev gcovr python3-jsonschema)  # Architecture: all
x86=(libgtest-dev libgmock-dev libcairo2-dev libfontconfig-dev libxml2-dev libpng-dev)

failed=0
# check NAME EXPECTED_OUTPUT EXPECTED_LOG -- ARGS...: runs deps.sh ARGS on the
# machine as set up, compares what it printed and what it ran.
check() {
  local name=$1 want_out=$2 want_log=$3
  shift 4
  : >"$work/log"
  local out rc=0
  out=$(bash "$deps" "$@" 2>&1) || rc=$?
  if [[ $rc -ne 0 || $out != "$want_out" || $(cat "$work/log") != "$want_log" ]]; then
    echo "FAIL $name (exit $rc)"
    echo "  printed:  ${out//$'\n'/$'\n'            }"
    echo "  expected: ${want_out//$'\n'/$'\n'            }"
    echo "  ran:      $(sed '2,$s/^/            /' "$work/log")"
    echo "  expected: ${want_log//$'\n'/$'\n'            }"
    failed=1
  else
    echo "ok   $name"
  fi
}
machine() {  # machine FOREIGN-ARCHS NAME:ARCH...
  echo "$1" | tr ' ' '\n' | sed '/^$/d' >"$work/foreign"
  shift
  printf '%s\n' "$@" | tr ':' ' ' >"$work/installed"
}
native() { for p in "$@"; do echo "$p:amd64"; done; for p in "${all[@]}"; do echo "$p:all"; done; }
i386() { for p in "$@"; do echo "$p:i386"; done; }

machine "" $(native "${base[@]}")
check "everything installed: silent, nothing run" "" "" -- 
check "the x86 packages missing, i386 not enabled: enabled first" \
  "deps: installing g++-12-multilib ${x86[*]/%/:i386}" \
  "dpkg --add-architecture i386
apt-get update -qq
apt-get install -y -qq g++-12-multilib ${x86[*]/%/:i386}" -- --x86
check "a dry run prints the same and runs nothing" \
  "deps: installing g++-12-multilib ${x86[*]/%/:i386}
deps: would run: dpkg --add-architecture i386
deps: would run: apt-get update -qq
deps: would run: apt-get install -y -qq g++-12-multilib ${x86[*]/%/:i386}" \
  "" -- --x86 --dry-run

machine "i386" $(native "${base[@]}" g++-12-multilib) $(i386 libgtest-dev libgmock-dev)
check "i386 enabled, some i386 libraries there: only the rest, no second enabling" \
  "deps: installing libcairo2-dev:i386 libfontconfig-dev:i386 libxml2-dev:i386 libpng-dev:i386" \
  "apt-get update -qq
apt-get install -y -qq libcairo2-dev:i386 libfontconfig-dev:i386 libxml2-dev:i386 libpng-dev:i386" \
  -- --x86

machine "i386" $(native "${base[@]}" g++-12-multilib) $(i386 "${x86[@]}")
check "everything for x86 installed: silent" "" "" -- --x86
check "--cross: the ARM tools on top of x86's, gcc-multilib left out" \
  "deps: installing g++-arm-linux-gnueabi qemu-user" \
  "apt-get update -qq
apt-get install -y -qq g++-arm-linux-gnueabi qemu-user gcc-multilib-" -- --cross

# The i386 copy of a library does not stand in for the machine's own.
machine "i386" $(native "${base[@]/libgtest-dev/}" g++-12-multilib) $(i386 "${x86[@]}")
check "only the i386 GoogleTest: the machine's own is installed" "deps: installing libgtest-dev" \
  "apt-get update -qq
apt-get install -y -qq libgtest-dev" -- --x86

# Nor the machine's own for the i386 one.
machine "i386" $(native "${base[@]}" g++-12-multilib) $(i386 "${x86[@]/libxml2-dev/}")
check "only the machine's libxml2: the i386 one is installed" "deps: installing libxml2-dev:i386" \
  "apt-get update -qq
apt-get install -y -qq libxml2-dev:i386" -- --x86

out=$(bash "$deps" --bogus 2>&1) && { echo "FAIL an unknown argument is accepted"; failed=1; } ||
  echo "ok   an unknown argument is refused: $out"

exit $failed
