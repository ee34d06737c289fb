#!/bin/bash
# Cross builds the library and its test suite for 32-bit ARM (armhf). Works
# from a fresh Debian 12 machine as root: installs the missing host packages,
# stages the armhf BoringSSL and liblog (scripts/armhf-sysroot.sh), configures
# with cmake/toolchain-armhf.cmake and builds. The tests then run on the host
# under qemu-arm with `ctest --test-dir DIR/build` (or use
# scripts/build-and-test-armhf.sh, which does both).
#
# Usage: scripts/armhf.sh [DIR]   (default build/armhf)
#   DIR/sysroot  staged armhf libraries (cached: fetched once)
#   DIR/build    the CMake build tree
# Environment:
#   JOBS                 parallel build jobs (default 8)
#   ZUL_TESTVECTORS_DIR  test vector directory handed to the suite (optional;
#                        ZUL_TESTVECTORS is taken when it is unset)
#   CMAKE_ARGS           extra configure arguments, split on blanks (optional)

set -euo pipefail
# Package changes need root; a user with sudo gets them through sudo.
as_root() { if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi; }

SRC=$(cd "$(dirname "$0")/.." && pwd)
readonly SRC
OUT=${1:-${SRC}/build/armhf}
mkdir -p "${OUT}"
OUT=$(cd "${OUT}" && pwd)
readonly OUT
readonly JOBS=${JOBS:-8}
readonly TRIPLET=arm-linux-gnueabihf
readonly HOST_PACKAGES=(cmake make g++-${TRIPLET} qemu-user googletest)

start=${SECONDS}
step() { echo "== armhf: $* ($((SECONDS - start)) s)" >&2; }

step "host packages"
missing=()
for pkg in "${HOST_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "${pkg}" 2>/dev/null | grep -q 'ok installed' ||
    missing+=("${pkg}")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "installing ${missing[*]}" >&2
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

step "sysroot"
"${SRC}/scripts/armhf-sysroot.sh" "${OUT}/sysroot"

step "configure"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
# shellcheck disable=SC2086 # CMAKE_ARGS is split on purpose.
cmake -S "${SRC}" -B "${OUT}/build" "${generator[@]}" \
  --toolchain "${SRC}/cmake/toolchain-armhf.cmake" \
  -DZUL_PLATFORM_ROOT="${OUT}/sysroot" \
  -DZUL_TESTVECTORS_DIR="${ZUL_TESTVECTORS_DIR:-${ZUL_TESTVECTORS:-}}" \
  ${CMAKE_ARGS:-} >/dev/null

step "build"
cmake --build "${OUT}/build" -j "${JOBS}"

# The library must be a 32-bit ARM object, not a host one.
lib=$(readlink -f "${OUT}/build/libzul_crypto.so")
header=$(${TRIPLET}-readelf -h "${lib}")
if ! grep -q 'Class: *ELF32' <<<"${header}" ||
   ! grep -q 'Machine: *ARM' <<<"${header}"; then
  echo "armhf: ${lib} is not a 32-bit ARM object" >&2
  exit 1
fi
step "built ${OUT}/build"
