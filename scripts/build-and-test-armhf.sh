#!/bin/bash
# Cross builds the library and its test suite for 32-bit ARM (armhf) and
# runs the whole suite under qemu-arm through ctest. Works from a fresh
# Debian 12 machine as root: installs the missing host packages, stages the
# armhf BoringSSL and liblog (scripts/armhf-sysroot.sh), configures with
# cmake/toolchain-armhf.cmake, builds and runs ctest.
#
# Usage: scripts/build-and-test-armhf.sh [BUILD_DIR]   (default build-armhf)
# Environment:
#   JOBS             parallel build and test jobs (default 8)
#   ZUL_TESTVECTORS  test vector directory handed to the suite (optional)
#   CMAKE_ARGS       extra configure arguments (optional)

set -euo pipefail

readonly SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-${SRC}/build-armhf}
mkdir -p "${BUILD}"
BUILD=$(cd "${BUILD}" && pwd)
readonly BUILD
readonly JOBS=${JOBS:-8}

readonly HOST_PACKAGES=(cmake g++-arm-linux-gnueabihf qemu-user googletest
                        binutils-arm-linux-gnueabihf file)

start=${SECONDS}
step() { echo "== $* ($((SECONDS - start)) s)" >&2; }

step "host packages"
missing=()
for pkg in "${HOST_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "${pkg}" 2>/dev/null | grep -q 'ok installed' ||
    missing+=("${pkg}")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "installing ${missing[*]}" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi

step "sysroot"
"${SRC}/scripts/armhf-sysroot.sh" "${BUILD}/sysroot"

step "configure"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
# shellcheck disable=SC2086 # CMAKE_ARGS is split on purpose.
cmake -S "${SRC}" -B "${BUILD}" "${generator[@]}" \
  --toolchain "${SRC}/cmake/toolchain-armhf.cmake" \
  -DZUL_PLATFORM_ROOT="${BUILD}/sysroot" \
  -DZUL_TESTVECTORS_DIR="${ZUL_TESTVECTORS:-}" ${CMAKE_ARGS:-}

step "build"
cmake --build "${BUILD}" -j "${JOBS}"

step "check target binaries"
lib=$(readlink -f "${BUILD}/libzul_crypto.so")
file -b "${lib}" | grep -q 'ELF 32-bit LSB.*ARM' || {
  echo "not an ARM library: $(file -b "${lib}")" >&2
  exit 1
}

step "test (qemu-arm)"
ctest --test-dir "${BUILD}" --output-on-failure -j "${JOBS}"

step "done"
