#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages a profile needs, only those missing. The one
# place that changes the system: root runs apt-get directly, anyone else
# through sudo. The packages of each profile, and the programs the stages
# take from them, are listed once, in scripts/packages.tsv
# (scripts/check-tools.sh reads the same table).
#
# Usage: scripts/install-deps.sh [demo|test|armhf]   (default: test)
#        scripts/install-deps.sh vm armmp|arm64
#        scripts/install-deps.sh --foreign-arch ARCH
#   demo   build the library and the demo
#   test   everything scripts/test.sh runs (every row of the table, the
#          armhf and both vm profiles included: its stages then install
#          nothing while they run)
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
  # Without apt-utils, debconf says once per run that it delays the
  # packages' configuration, which it then does all the same.
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" 2> >(grep -v '^debconf: delaying package configuration' >&2) >/dev/null
}

# packages_of PROFILE: the table's packages of PROFILE (test: every row).
packages_of() {
  awk -v p="$1" '!/^#/ && NF == 3 && (p == "test" || index("," $2 ",", "," p ",")) { print $1 }' \
    "$(dirname "$0")/packages.tsv"
}

# vm_host FLAVOUR: the host side of a VM stage.
vm_host() {
  local flavour=$1 arch meta abi packages
  case $flavour in
    armmp) arch=armhf ;;
    arm64) arch=arm64 ;;
    *) echo "usage: $0 vm armmp|arm64" >&2; exit 2 ;;
  esac
  mapfile -t packages < <(packages_of "vm-$flavour")
  install_missing "${packages[@]}"
  meta=linux-image-$flavour:$arch
  if ! apt-cache show --no-all-versions "$meta" >/dev/null 2>&1; then
    "$0" --foreign-arch "$arch"
  fi
  abi=$(apt-cache depends "$meta" | sed -n 's/.*Depends: linux-image-\([^:]*\).*/\1/p' | head -n 1)
  [[ -n $abi ]] || { echo "no kernel image behind $meta" >&2; exit 1; }
  # Architecture all: the Makefile the guest's headers include.
  install_missing "linux-headers-${abi%-"$flavour"}-common"
}

case "${1:-test}" in
  demo|armhf|test)
    mapfile -t packages < <(packages_of "${1:-test}")
    install_missing "${packages[@]}"
    if [[ ${1:-test} == test ]]; then
      vm_host armmp
      vm_host arm64
    fi ;;
  vm) vm_host "${2:-}" ;;
  *) echo "usage: $0 [demo|test|armhf] | vm armmp|arm64 | --foreign-arch ARCH" >&2; exit 2 ;;
esac
