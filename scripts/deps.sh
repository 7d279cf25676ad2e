#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
# Usage: scripts/deps.sh [--cross]   (--cross adds the ARM cross toolchain and qemu)
set -euo pipefail
pkgs=(cmake ninja-build g++ clang llvm libgtest-dev libgmock-dev googletest
      libbenchmark-dev libpng-dev libcairo2-dev nlohmann-json3-dev libxml2-dev libcli11-dev
      lld gcovr
      # the tools the tests feed the simulator's reports to, none of them
      # written here: prove (perl), xmllint, a JSON Schema validator, tap.py
      perl libxml2-utils python3-jsonschema python3-tap)
[[ "${1:-}" == "--cross" ]] && pkgs+=(g++-arm-linux-gnueabi qemu-user)
need=()
for pkg in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
((${#need[@]})) || exit 0
echo "deps: installing ${need[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "deps: missing ${need[*]}; install them as root" >&2; exit 1; }
  SUDO=sudo
fi
# shellcheck source=scripts/apt_wait.sh
source "$(dirname "${BASH_SOURCE[0]}")/apt_wait.sh"  # apt_get_waiting: it uses $SUDO
apt_get_waiting update -qq
apt_get_waiting install -y -qq "${need[@]}"
