#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages a profile needs, only those missing. The one
# place that changes the system: root runs apt-get directly, anyone else
# through sudo.
#
# Usage: scripts/install-deps.sh [demo|test|armhf]   (default: test)
#        scripts/install-deps.sh vm armmp|arm64
#        scripts/install-deps.sh --foreign-arch ARCH
#   demo   build the library and the demo
#   test   everything scripts/test.sh runs (the armhf and both vm profiles
#          included: its lanes then install nothing while they run)
#   armhf  the device compiler (clang, lld) on the cross runtime, qemu and
#          the GoogleTest sources
#   vm FLAVOUR  what scripts/vm-test.sh FLAVOUR needs on the host: qemu-system,
#          the kernel build tools, the guest's cross compiler, the guest's
#          dpkg architecture (so that its kernel can be downloaded) and the
#          common headers of that kernel's ABI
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

# install_missing PACKAGE...: installs those not installed yet.
install_missing() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  echo "installing: ${missing[*]}" >&2
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# vm_host FLAVOUR: the host side of a VM stage.
vm_host() {
  local flavour=$1 arch cross meta abi
  case $flavour in
    armmp) arch=armhf cross=gcc-arm-linux-gnueabihf ;;
    arm64) arch=arm64 cross=gcc-aarch64-linux-gnu ;;
    *) echo "usage: $0 vm armmp|arm64" >&2; exit 2 ;;
  esac
  install_missing qemu-system-arm cpio linux-kbuild-6.1 "$cross" g++-arm-linux-gnueabihf clang lld
  meta=linux-image-$flavour:$arch
  if ! apt-cache show --no-all-versions "$meta" >/dev/null 2>&1; then
    "$0" --foreign-arch "$arch"
  fi
  abi=$(apt-cache depends "$meta" | sed -n 's/.*Depends: linux-image-\([^:]*\).*/\1/p' | head -n 1)
  [[ -n $abi ]] || { echo "no kernel image behind $meta" >&2; exit 1; }
  # Architecture all: the Makefile the guest's headers include.
  install_missing "linux-headers-${abi%-"$flavour"}-common"
}

demo=(cmake ninja-build make g++ libssl-dev android-libboringssl-dev android-liblog-dev)
armhf=(cmake ninja-build g++-arm-linux-gnueabihf clang lld qemu-user googletest nlohmann-json3-dev)
case "${1:-test}" in
  demo) install_missing "${demo[@]}" ;;
  armhf) install_missing "${armhf[@]}" ;;
  test) install_missing "${demo[@]}" "${armhf[@]}" libgtest-dev libbenchmark-dev clang clang-tidy \
          libclang-rt-14-dev llvm valgrind gcovr pkg-config blueprint-tools mini-soong dpkg-dev doxygen
        vm_host armmp
        vm_host arm64 ;;
  vm) vm_host "${2:-}" ;;
  *) echo "usage: $0 [demo|test|armhf] | vm armmp|arm64 | --foreign-arch ARCH" >&2; exit 2 ;;
esac
