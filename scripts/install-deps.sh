#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Usage: scripts/install-deps.sh [demo|test]   (default: test)
set -euo pipefail

packages=(cmake make g++ libssl-dev android-libboringssl-dev android-liblog-dev)
if [[ "${1:-test}" == test ]]; then
  packages+=(googletest libgtest-dev libbenchmark-dev clang clang-tidy libclang-rt-14-dev llvm valgrind gcovr
             g++-arm-linux-gnueabihf qemu-user)
  packages+=(pkg-config blueprint-tools mini-soong dpkg-dev doxygen)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
