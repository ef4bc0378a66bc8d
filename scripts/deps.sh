#!/usr/bin/env bash
# Makes sure the build and test dependencies are present on Debian 12: installs
# what is missing with apt-get when run as root, otherwise prints the one line
# to run and fails.
#
#   bash scripts/deps.sh           what the build and the tests need
#   bash scripts/deps.sh --fuzz    also clang and its runtime for the fuzz targets
#
# Further arguments name more packages.
set -euo pipefail
if [ "${1:-}" = --fuzz ]; then
  shift
  set -- clang libclang-rt-14-dev "$@"
fi
need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for pkg in cmake g++ make liblz-dev libgtest-dev lzip plzip libisal-dev libfuse3-dev fuse3 pkg-config attr acl bash-completion "$@"; do
  have "$pkg" || need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}"
else
  echo "missing packages; run as root:" >&2
  echo "  apt-get install -y ${need[*]}" >&2
  exit 1
fi
