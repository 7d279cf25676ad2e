#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing;
# says nothing when everything is there.
# Usage: scripts/deps.sh [--x86] [--cross] [--dry-run]
#   --x86      adds what the 32-bit x86 build (preset x86) needs: g++'s
#              32-bit libraries and the i386 ones, enabling i386 first
#   --cross    the ARM cross toolchain and qemu (preset armel), and --x86
#   --dry-run  prints what would be installed and run, changes nothing
set -euo pipefail
pkgs=(cmake ninja-build g++ clang llvm libgtest-dev libgmock-dev googletest
      libbenchmark-dev libpng-dev libcairo2-dev nlohmann-json3-dev libxml2-dev libcli11-dev
      lld gcovr
      # the tools the tests feed the simulator's reports to, none of them
      # written here: prove (perl), xmllint, a JSON Schema validator, tap.py,
      # and a browser that opens the HTML report (headless chromium)
      perl libxml2-utils python3-jsonschema python3-tap chromium)
# The 32-bit x86 build links the i386 builds of the libraries; nlohmann-json
# and CLI11 are headers only and come from the packages above.  fontconfig is
# named because the simulator's chart asks pkg-config for it by name.
# g++-12-multilib rather than g++-multilib: the latter's gcc-multilib (a
# link /usr/include/asm, nothing more) conflicts with every cross compiler,
# the ARM one included, and -m32 finds the i386 kernel headers that the
# i386 libraries bring (linux-libc-dev:i386) without it.
x86_pkgs=(g++-12-multilib libgtest-dev:i386 libgmock-dev:i386 libcairo2-dev:i386
          libfontconfig-dev:i386 libxml2-dev:i386 libpng-dev:i386)
arm_pkgs=(g++-arm-linux-gnueabi qemu-user)

x86=0 cross=0 dry=0
for arg in "$@"; do
  case $arg in
    --x86) x86=1 ;;
    --cross) x86=1 cross=1; pkgs+=("${arm_pkgs[@]}") ;;
    --dry-run) dry=1 ;;
    -h | --help) sed -n '2,8s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "deps: unknown argument $arg (try --help)" >&2; exit 2 ;;
  esac
done
((x86)) && pkgs+=("${x86_pkgs[@]}")

# A name with :ARCH must be installed for that architecture; one without, for
# the machine's own or as an architecture-independent package.  (dpkg-query
# on a bare name lists every architecture's copy, so an i386 library alone
# would otherwise pass for the machine's own, and the other way round.)
native=$(dpkg --print-architecture)
installed() {
  local name=${1%%:*} want=$native arch status
  [[ $1 == *:* ]] && want=${1#*:}
  while read -r arch status; do
    [[ $status == "install ok installed" ]] || continue
    [[ $arch == "$want" || ($arch == all && $1 != *:*) ]] && return 0
  done < <(dpkg-query -W -f='${Architecture} ${Status}\n' "$name" 2>/dev/null)
  return 1
}
need=()
for pkg in "${pkgs[@]}"; do
  installed "$pkg" || need+=("$pkg")
done
((${#need[@]})) || exit 0

# An i386 package is only found once dpkg knows the architecture.
known=" $native $(dpkg --print-foreign-architectures | tr '\n' ' ') "
add=()
for pkg in "${need[@]}"; do
  [[ $pkg == *:* ]] || continue
  arch=${pkg##*:}
  [[ $known == *" $arch "* ]] && continue
  known+="$arch "
  add+=("$arch")
done

echo "deps: installing ${need[*]}"
SUDO=""
if ((!dry)) && [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "deps: missing ${need[*]}; install them as root" >&2; exit 1; }
  SUDO=sudo
fi
# shellcheck source=scripts/apt_wait.sh
source "$(dirname "${BASH_SOURCE[0]}")/apt_wait.sh"  # apt_get_waiting: it uses $SUDO
run() {
  if ((dry)); then
    local shown=("$@")
    [[ ${shown[0]} == apt_get_waiting ]] && shown=(${SUDO:+"$SUDO"} apt-get "${shown[@]:1}")
    echo "deps: would run: ${shown[*]}"
  else
    "$@"
  fi
}
for arch in "${add[@]}"; do
  run $SUDO dpkg --add-architecture "$arch"
done
run apt_get_waiting update -qq
# g++-12-multilib recommends gcc-multilib; beside the ARM compiler apt
# cannot install both and gives up ("held broken packages") unless told to
# leave it out (the trailing '-').
((cross)) && need+=(gcc-multilib-)
run apt_get_waiting install -y -qq "${need[@]}"
