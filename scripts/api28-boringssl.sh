#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libcrypto an API 28 device has: BoringSSL at revision
# 45210dd4e21ace9d28cb76b3f83303fcdd2efcce (2018-02-05), the one Android 9's
# platform build pins. Stages it under OUT_DIR as the library's build takes a
# BoringSSL from outside the platform packages (ZUL_BORINGSSL_ROOT):
#   OUT_DIR/include/openssl/*.h     its public headers
#   OUT_DIR/lib/libcrypto.so        its shared libcrypto (soname libcrypto.so)
#
# The source is $ZUL_API28_BORINGSSL: that revision's source tarball (its
# SHA-256 is checked before it is unpacked) or an unpacked tree of it. Without
# it the script prints why and where to get it, and exits 3: the stages that
# need it then report themselves skipped.
#
# TARGET host builds with clang for the build machine; armhf builds as the
# device does (cmake/toolchain-armhf-clang.cmake: clang, lld, Thumb-2), its
# ARM assembly through GNU as, which takes the 2018 sources clang 14's
# integrated assembler refuses in Thumb mode. Needs cmake, ninja, clang,
# perl and Go (golang-go: its CMake runs Go generators); about 10 s on 3
# cores. A staged build whose source and options are unchanged is left alone.
#
# Usage: scripts/api28-boringssl.sh host|armhf OUT_DIR
#        scripts/api28-boringssl.sh all OUT_ROOT   (both, in OUT_ROOT/host
#                                                  and OUT_ROOT/armhf)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
TOP=$(cd "$HERE/.." && pwd)
readonly HERE TOP
readonly REVISION=45210dd4e21ace9d28cb76b3f83303fcdd2efcce
# SHA-256 of boringssl-45210dd4e.tar.xz, the tree at REVISION without its
# fuzzing corpora and two NIST GCM vector files only its own tests read.
readonly TARBALL_SHA256=a81ef11840dec80f8680de8dd7649307359f3ffc3b3768c977cd48a9f705b066

[[ $# -eq 2 && ( $1 == host || $1 == armhf || $1 == all ) ]] ||
  { echo "usage: $0 host|armhf OUT_DIR | all OUT_ROOT" >&2; exit 2; }
if [[ $1 == all ]]; then
  "$0" host "$2/host" || exit
  exec "$0" armhf "$2/armhf"
fi
readonly TARGET=$1
mkdir -p "$2"
OUT=$(cd "$2" && pwd)
readonly OUT

log() { echo "api28-boringssl: $*" >&2; }

src=${ZUL_API28_BORINGSSL:-}
if [[ -z $src || ! -e $src ]]; then
  # One line, the last: the runner shows it as the reason.
  log "skipped: no source of BoringSSL $REVISION, the libcrypto of API 28 devices" \
    "(ZUL_API28_BORINGSSL${src:+ names $src, which does not exist}; a tarball or tree of" \
    "that revision: https://boringssl.googlesource.com/boringssl/+archive/$REVISION.tar.gz)"
  exit 3
fi
src=$(cd "$(dirname "$src")" && pwd)/$(basename "$src")

# The stamp names what the staged build was made from.
# Debug information in DWARF 4, the newest valgrind 3.19 reads.
options=(-G Ninja -DBUILD_SHARED_LIBS=1 -DCMAKE_BUILD_TYPE=RelWithDebInfo
         -DCMAKE_C_FLAGS=-gdwarf-4 -DCMAKE_CXX_FLAGS=-gdwarf-4)
if [[ $TARGET == host ]]; then
  options+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
else
  options+=(--toolchain "$TOP/cmake/toolchain-armhf-clang.cmake"
            -DCMAKE_ASM_COMPILER_TARGET=arm-linux-gnueabihf -DCMAKE_ASM_FLAGS=-fno-integrated-as)
fi
if [[ -f $src ]]; then
  sum=$(sha256sum "$src" | cut -d' ' -f1)
  if [[ $sum != "$TARBALL_SHA256" ]]; then
    log "FAILED: $src has SHA-256 $sum, not $TARBALL_SHA256"
    exit 1
  fi
  origin="tarball $sum"
else
  origin="tree $src"
fi
stamp=$(printf '%s\n' "$REVISION" "$origin" "$TARGET" "${options[@]}" "$(sha256sum "$TOP/cmake/toolchain-armhf-clang.cmake")")
if [[ -f $OUT/.stamp && $(cat "$OUT/.stamp") == "$stamp" && -e $OUT/lib/libcrypto.so ]]; then
  log "up to date: $OUT"
  exit 0
fi

rm -rf "${OUT:?}/include" "${OUT:?}/lib" "$OUT/.stamp"
# Its build rules do not quote paths: it builds in a folder whose path has
# no blank, named api28-boringssl/ (as its debug information then says).
work=$(mktemp -d /tmp/zul-boringssl.XXXXXX)
trap 'rm -rf "$work"' EXIT
tree=$work/api28-boringssl
mkdir -p "$tree/source"
if [[ -f $src ]]; then
  tar -xJf "$src" -C "$tree/source" --strip-components=1
else
  cp -a "$src/." "$tree/source"
fi
# Its own flags add -Werror after the caller's, and clang 14 warns on its
# 2018 code (-Wimplicit-fallthrough): the staged copy builds without it.
sed -i 's/"-Werror /"/' "$tree/source/CMakeLists.txt"

log "building $TARGET from $origin"
cmake -S "$tree/source" -B "$tree/build" "${options[@]}" >"$OUT/configure.log" 2>&1 ||
  { tail -n 30 "$OUT/configure.log"; exit 1; }
cmake --build "$tree/build" --target crypto -j "${ZUL_JOBS:-$(nproc)}" >"$OUT/build.log" 2>&1 ||
  { tail -n 30 "$OUT/build.log"; exit 1; }
mkdir -p "$OUT/lib"
cp -a "$tree/source/include" "$OUT/include"
cp "$tree/build/crypto/libcrypto.so" "$OUT/lib/libcrypto.so"
echo "$stamp" >"$OUT/.stamp"
log "ready: $OUT"
