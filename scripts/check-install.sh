#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
#
# Installs the library into a staging folder (DESTDIR) for each backend,
# checks what was installed, and builds an outside consumer
# (tests/consumer/) against the staged copy twice, through the CMake
# package and through pkg-config, then runs each under the installed
# emulated key driver (LD_PRELOAD), and the installed zulctl too (with its
# manual page and bash completion).
#
# Usage: scripts/check-install.sh BUILD_ROOT [BACKEND...]
#   BACKEND: OpenSSL, BoringSSL (default: both)
# Prints one "install (BACKEND): passed/FAILED" line per backend; exits 1
# if any failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$PWD
[[ $# -ge 1 ]] || { echo "usage: $0 BUILD_ROOT [BACKEND...]" >&2; exit 2; }
out=$(mkdir -p "$1" && cd "$1" && pwd)
shift
backends=("$@")
[[ ${#backends[@]} -gt 0 ]] || backends=(OpenSSL BoringSSL)
jobs=${JOBS:-$(nproc)}
prefix=/usr/local
multiarch=$(gcc -print-multiarch)
android_lib=/usr/lib/$multiarch/android

problems=0
problem() { echo "  problem: $*"; problems=$((problems + 1)); }
expect_file() { [[ -f $1 ]] || problem "missing $1"; }
# Runs "$@" under the installed emulated driver ($preload). LD_PRELOAD splits
# its list at blanks, so the driver is named and its folder searched.
preloaded() {
  LD_LIBRARY_PATH="$(dirname "$preload")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    LD_PRELOAD="$(basename "$preload")" "$@"
}

check_backend() {
  local backend=$1
  local dir=$out/$backend
  local build=$dir/build stage=$dir/stage
  local p=$stage$prefix
  rm -rf "$stage" "$dir/consumer-cmake" "$dir/consumer-pc"
  echo "--- $backend: build and stage"
  cmake -S . -B "$build" -DZUL_BACKEND="$backend" -DZUL_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$prefix >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; problem "configure failed"; return; }
  cmake --build "$build" -j"$jobs" --target zul_crypto zulctl zul_emulator_preload \
    >"$dir.build.log" 2>&1 || { tail -n 30 "$dir.build.log"; problem "build failed"; return; }
  DESTDIR=$stage cmake --install "$build" >"$dir.install.log" 2>&1 ||
    { cat "$dir.install.log"; problem "install failed"; return; }

  # The plain install: library, links, header, packages, tool; never the
  # emulated driver.
  local lib=$p/lib
  expect_file "$lib/libzul_crypto.so.1.0.0"
  [[ $(readlink "$lib/libzul_crypto.so.1") == libzul_crypto.so.1.0.0 ]] ||
    problem "libzul_crypto.so.1 is not a link to libzul_crypto.so.1.0.0"
  [[ $(readlink "$lib/libzul_crypto.so") == libzul_crypto.so.1 ]] ||
    problem "libzul_crypto.so is not a link to libzul_crypto.so.1"
  readelf -d "$lib/libzul_crypto.so.1.0.0" | grep -q 'SONAME.*\[libzul_crypto.so.1\]' ||
    problem "SONAME is not libzul_crypto.so.1"
  readelf -d "$lib/libzul_crypto.so.1.0.0" | grep -q "RUNPATH.*\[$android_lib\]" ||
    problem "RUNPATH is not $android_lib"
  if readelf -d "$lib/libzul_crypto.so.1.0.0" | grep -q "RUNPATH.*$root"; then
    problem "the installed library keeps a RUNPATH into the source or build tree"
  fi
  expect_file "$p/include/zul_crypto.h"
  cmp -s "$p/include/zul_crypto.h" include/zul_crypto.h || problem "installed header differs"
  expect_file "$lib/cmake/zul_crypto/zul_crypto-config.cmake"
  expect_file "$lib/cmake/zul_crypto/zul_crypto-config-version.cmake"
  expect_file "$lib/cmake/zul_crypto/zul_crypto-android-libs.cmake"
  expect_file "$lib/pkgconfig/zul_crypto.pc"
  expect_file "$p/share/doc/zul_crypto/LICENSE"
  [[ -x $p/bin/zulctl ]] || problem "missing $p/bin/zulctl"
  # zulctl's manual page and bash completion, made from its command table.
  expect_file "$p/share/man/man1/zulctl.1"
  expect_file "$p/share/bash-completion/completions/zulctl"
  grep -q '^\.SS rewrap$' "$p/share/man/man1/zulctl.1" 2>/dev/null ||
    problem "the manual page has no section for rewrap"
  bash -n "$p/share/bash-completion/completions/zulctl" 2>/dev/null ||
    problem "the bash completion is not a bash script"
  [[ ! -e $lib/libzul_emulator_preload.so ]] ||
    problem "a plain install put the emulated driver in place"
  # The exported surface of the staged library is the build's.
  diff <(nm -D --defined-only "$lib/libzul_crypto.so.1.0.0" | awk '{print $3}' | sort) \
       <(nm -D --defined-only "$build/libzul_crypto.so" | awk '{print $3}' | sort) >/dev/null ||
    problem "the staged library exports other symbols than the build's"

  DESTDIR=$stage cmake --install "$build" --component emulator >>"$dir.install.log" 2>&1 ||
    problem "install of the emulator component failed"
  expect_file "$lib/libzul_emulator_preload.so"
  expect_file "$p/include/zul_emulator/emulator.h"
  expect_file "$p/include/zul_emulator/emulator_config.h"
  expect_file "$p/share/doc/zul_crypto/emulator.md"
  expect_file "$lib/cmake/zul_crypto/zul_crypto-emulator.cmake"

  # pkg-config: the OpenSSL variant must name no android folder at all.
  local pc=(pkg-config)
  export PKG_CONFIG_PATH=$lib/pkgconfig
  local flags
  flags=$("${pc[@]}" --cflags --libs zul_crypto) || problem "pkg-config cannot read zul_crypto.pc"
  echo "    pkg-config --cflags --libs zul_crypto: $flags"
  if [[ $backend == OpenSSL ]]; then
    if "${pc[@]}" --cflags --libs --static zul_crypto | grep -qE -- '-[IL][^ ]*/android'; then
      problem "the OpenSSL pkg-config file puts an android folder on -I/-L"
    fi
  else
    grep -q -- "-L$android_lib" <<<"$flags" || problem "the BoringSSL pkg-config file misses $android_lib"
  fi

  local preload=$lib/libzul_emulator_preload.so
  local want_crypto=libcrypto.so.3
  [[ $backend == BoringSSL ]] && want_crypto=libcrypto.so.0

  echo "--- $backend: consumer through the CMake package"
  if cmake -S tests/consumer -B "$dir/consumer-cmake" -DCMAKE_PREFIX_PATH="$p" \
       >"$dir.consumer-cmake.log" 2>&1 &&
     cmake --build "$dir/consumer-cmake" >>"$dir.consumer-cmake.log" 2>&1; then
    grep 'zul_crypto 1' "$dir.consumer-cmake.log" | sed 's/^-- /    /'
    local exe=$dir/consumer-cmake/zul_consumer
    readelf -d "$exe" | grep -q "NEEDED.*\[libzul_crypto.so.1\]" || problem "consumer (CMake) does not need libzul_crypto.so.1"
    readelf -d "$exe" | grep -q "NEEDED.*\[$want_crypto\]" || problem "consumer (CMake) does not link $want_crypto"
    preloaded "$exe" || problem "consumer (CMake) failed under the installed emulated driver"
  else
    tail -n 30 "$dir.consumer-cmake.log"; problem "consumer (CMake) did not build"
  fi

  echo "--- $backend: consumer through pkg-config"
  # make and pkg-config's flags cannot carry blanks in paths: the staged copy
  # and the consumer go to a folder without any (the pkg-config file is
  # relocatable, so the copy works as it is).
  local plain
  plain=$(mktemp -d)
  cp -a "$p" "$plain/prefix" && cp tests/consumer/Makefile tests/consumer/consumer.cc "$plain/"
  if PKG_CONFIG_PATH=$plain/prefix/lib/pkgconfig make -s -C "$plain" OUT=zul_consumer \
       PKG_CONFIG="${pc[*]}" >"$dir.consumer-pc.log" 2>&1; then
    mkdir -p "$dir/consumer-pc"
    cp "$plain/zul_consumer" "$dir/consumer-pc/zul_consumer"
    local exe=$dir/consumer-pc/zul_consumer
    readelf -d "$exe" | grep -q "NEEDED.*\[$want_crypto\]" || problem "consumer (pkg-config) does not link $want_crypto"
    LD_LIBRARY_PATH=$lib preloaded "$exe" ||
      problem "consumer (pkg-config) failed under the installed emulated driver"
  else
    cat "$dir.consumer-pc.log"; problem "consumer (pkg-config) did not build"
  fi
  rm -rf "$plain"

  echo "--- $backend: installed zulctl"
  preloaded "$p/bin/zulctl" avail | sed 's/^/    /' || problem "installed zulctl failed"
  unset PKG_CONFIG_PATH
}

summary=()
status=0
for backend in "${backends[@]}"; do
  mkdir -p "$out/$backend"
  problems=0
  started=$SECONDS
  check_backend "$backend"
  if [[ $problems -eq 0 ]]; then
    summary+=("install ($backend): passed, $((SECONDS - started)) s")
  else
    summary+=("install ($backend): FAILED ($problems problems)")
    status=1
  fi
done
echo "=== summary ==="
printf '%s\n' "${summary[@]}"
exit $status
