#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages a profile needs, only those missing. The one
# place that changes the system: root runs apt-get directly, anyone else
# through sudo.
#
# Usage: scripts/install-deps.sh [demo|test|armhf]   (default: test)
#        scripts/install-deps.sh --foreign-arch ARCH
#   demo   build the library and the demo
#   test   everything scripts/test.sh runs (the armhf profile included)
#   armhf  the device compiler (clang, lld) on the cross runtime, qemu and
#          the GoogleTest sources
#   --foreign-arch ARCH  adds ARCH to dpkg's architectures (when it is not
#          there yet) and refreshes the package lists
set -euo pipefail

as_root() { if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi; }

if [[ ${1:-} == --foreign-arch ]]; then
  if ! dpkg --print-foreign-architectures | grep -qx "$2"; then
    echo "adding dpkg architecture $2" >&2
    as_root dpkg --add-architecture "$2"
  fi
  as_root apt-get update -qq
  exit 0
fi

demo=(cmake ninja-build make g++ libssl-dev android-libboringssl-dev android-liblog-dev)
armhf=(cmake ninja-build g++-arm-linux-gnueabihf clang lld qemu-user googletest)
case "${1:-test}" in
  demo) packages=("${demo[@]}") ;;
  armhf) packages=("${armhf[@]}") ;;
  test) packages=("${demo[@]}" "${armhf[@]}" libgtest-dev libbenchmark-dev clang clang-tidy
                  libclang-rt-14-dev llvm valgrind gcovr
                  pkg-config blueprint-tools mini-soong dpkg-dev doxygen) ;;
  *) echo "usage: $0 [demo|test|armhf] | --foreign-arch ARCH" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}" >&2
as_root apt-get update -qq
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
