#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Stages Android's BoringSSL and liblog for armhf under SYSROOT_DIR, in the
# layout cmake/ZulBackend.cmake expects from ZUL_PLATFORM_ROOT:
#   SYSROOT_DIR/usr/include/android
#   SYSROOT_DIR/usr/lib/arm-linux-gnueabihf/android
#
# Debian's armhf packages of these libraries cannot be installed beside the
# host's, so they are downloaded and unpacked, never installed. The C and
# C++ runtime they need (libc, libm, libgcc_s, libstdc++) comes from the
# cross toolchain in /usr/arm-linux-gnueabihf; the script checks that every
# NEEDED entry of the staged libraries is found there or in the sysroot.
#
# Idempotent and cached: a complete sysroot is left alone, and downloaded
# packages are kept in SYSROOT_DIR/.debs. Adds the armhf architecture to dpkg
# and refreshes the package lists only when the packages are not yet known
# (that step needs root: scripts/install-deps.sh --foreign-arch).
#
# Usage: scripts/armhf-sysroot.sh SYSROOT_DIR

set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
readonly HERE

if [[ $# -ne 1 ]]; then
  echo "usage: $0 SYSROOT_DIR" >&2
  exit 2
fi

readonly ARCH=armhf
readonly MULTIARCH=arm-linux-gnueabihf
readonly CROSS_LIBDIR=/usr/${MULTIARCH}/lib
readonly PACKAGES=(android-libboringssl android-liblog
                   android-libboringssl-dev android-liblog-dev)

mkdir -p "$1"
SYSROOT=$(cd "$1" && pwd)
readonly SYSROOT
readonly DEBS=${SYSROOT}/.debs
readonly STAMP=${SYSROOT}/.complete
readonly LIBDIR=${SYSROOT}/usr/lib/${MULTIARCH}/android
if command -v "${MULTIARCH}-readelf" >/dev/null; then
  readonly READELF=${MULTIARCH}-readelf
else
  readonly READELF=readelf
fi

log() { echo "armhf-sysroot: $*" >&2; }

# The stamp records the packages it was made from; a different list rebuilds.
wanted_stamp() { printf '%s\n' "${PACKAGES[@]}"; }

if [[ -f ${STAMP} ]] && [[ "$(cat "${STAMP}")" == "$(wanted_stamp)" ]] &&
   [[ -e ${LIBDIR}/libcrypto.so && -e ${LIBDIR}/liblog.so ]]; then
  log "up to date: ${SYSROOT}"
  exit 0
fi

known() {
  apt-cache show --no-all-versions "$1:${ARCH}" >/dev/null 2>&1
}

ensure_package_lists() {
  local pkg missing=0
  for pkg in "${PACKAGES[@]}"; do
    known "${pkg}" || missing=1
  done
  [[ ${missing} -eq 0 ]] && return 0
  log "refreshing package lists"
  "${HERE}/install-deps.sh" --foreign-arch "${ARCH}"
  for pkg in "${PACKAGES[@]}"; do
    if ! known "${pkg}"; then
      log "package ${pkg}:${ARCH} is not available"
      exit 1
    fi
  done
}

# Downloads every package that has no .deb in the cache yet.
download() {
  local pkg need=()
  mkdir -p "${DEBS}"
  for pkg in "${PACKAGES[@]}"; do
    compgen -G "${DEBS}/${pkg}_*_${ARCH}.deb" >/dev/null || need+=("${pkg}")
  done
  [[ ${#need[@]} -eq 0 ]] && return 0
  ensure_package_lists
  log "downloading ${need[*]}"
  # apt's download sandbox user must be able to write the directory.
  if id _apt >/dev/null 2>&1 && [[ $(id -u) -eq 0 ]]; then
    chown _apt "${DEBS}"
  fi
  (cd "${DEBS}" && apt-get download -qq "${need[@]/%/:${ARCH}}")
}

unpack() {
  local pkg deb
  for pkg in "${PACKAGES[@]}"; do
    deb=$(compgen -G "${DEBS}/${pkg}_*_${ARCH}.deb" | sort -V | tail -n 1)
    log "unpacking $(basename "${deb}")"
    dpkg -x "${deb}" "${SYSROOT}"
  done
}

# Every NEEDED entry of the staged libraries must resolve in the sysroot's
# library directory or in the cross toolchain's runtime.
check_needed() {
  local lib needed ok=1
  for lib in "${LIBDIR}"/*.so.*; do
    while read -r needed; do
      if [[ ! -e ${LIBDIR}/${needed} && ! -e ${CROSS_LIBDIR}/${needed} ]]; then
        log "$(basename "${lib}") needs ${needed}: not in ${LIBDIR} or ${CROSS_LIBDIR}"
        ok=0
      fi
    done < <("${READELF}" -d "${lib}" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  done
  [[ ${ok} -eq 1 ]]
}

rm -f "${STAMP}"
download
unpack
for f in libcrypto.so liblog.so; do
  if [[ ! -e ${LIBDIR}/${f} ]]; then
    log "missing ${LIBDIR}/${f} after unpacking"
    exit 1
  fi
done
check_needed
wanted_stamp >"${STAMP}"
log "ready: ${SYSROOT}"
