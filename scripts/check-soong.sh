#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
#
# Checks Android.bp the ways a Debian machine can:
#   1. bpfmt -d Android.bp shows no difference (the file is in canonical form);
#   2. every file and folder the modules name exists, and the library's srcs
#      are the layers' lists of src/CMakeLists.txt, layer by layer;
#   3. mini-soong turns it into a Makefile that builds the library (and the
#      tests, which then run) against Debian's BoringSSL and liblog, the way
#      Debian builds Android's own components;
#   4. that library exports exactly the dynamic symbols of the CMake build
#      (BoringSSL backend) and has its SONAME.
#
# mini-soong has no version_script property and builds no cc_test, and the
# version in Debian 12 writes no variables for cc_binary modules. So it reads
# a variant of Android.bp made here: version_script becomes the same map
# passed through ldflags, and the cc_test becomes a cc_binary linked with
# GoogleTest, whose variables are taken from a cc_library_static rendering
# of the same module. The real Android.bp is not changed.
#
# With --boringssl-headers DIR, the library's module compiles against the
# BoringSSL headers in DIR instead of Debian's (Android 13's), as a platform
# tree of another Android release would build it (scripts/api28-boringssl.sh
# stages those of API 28 devices), and links against Debian's. The tests and
# the symbol comparison are the plain check's: the tests' code is compiled
# against those headers by the CMake build of that libcrypto already.
#
# Usage: scripts/check-soong.sh [--boringssl-headers DIR] BUILD_DIR
# Prints "soong: passed" or "soong: FAILED"; exits 1 on failure.
set -uo pipefail
crypto_headers=/usr/include/android
target=build
if [[ ${1:-} == --boringssl-headers ]]; then
  crypto_headers=$(cd "$2" && pwd) || exit 1
  target=library
  shift 2
fi
cd "$(dirname "$0")/.." || exit 1
root=$PWD
[[ $# -eq 1 ]] || { echo "usage: $0 [--boringssl-headers DIR] BUILD_DIR" >&2; exit 2; }
out=$(mkdir -p "$1" && cd "$1" && pwd)
jobs=${JOBS:-$(nproc)}
problems=0
problem() { echo "  problem: $*"; problems=$((problems + 1)); }

echo "--- bpfmt -d Android.bp"
if ! diff=$(bpfmt -d Android.bp 2>&1); then
  problem "bpfmt failed: $diff"
elif [[ -n $diff ]]; then
  echo "$diff"; problem "Android.bp is not in bpfmt's form"
fi

echo "--- paths named in Android.bp"
while IFS= read -r path; do
  if [[ $path == *'*'* ]]; then
    compgen -G "$path" >/dev/null || problem "Android.bp: $path matches no file"
  elif [[ ! -e $path ]]; then
    problem "Android.bp: $path does not exist"
  fi
done < <(grep -oE '"[^"]+\.(cc|map|list|txt)"|"(include|src|testing|tests)"' Android.bp | tr -d '"' | sort -u)

echo "--- library sources in Android.bp"
# The layers' lists are src/CMakeLists.txt's; Android.bp names the same
# files under a comment with the layer's name, in the same order. CMake
# writes them out when it configures (zul_layer_sources.txt).
cmake -S . -B "$out/cmake" -DZUL_BACKEND=BoringSSL -DZUL_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$out/cmake.log" 2>&1 ||
  problem "CMake could not configure (see $out/cmake.log)"
if [[ -f $out/cmake/zul_layer_sources.txt ]]; then
  # The srcs of libzul_crypto_code_defaults as "LAYER FILE" lines.
  bp_sources=$(awk '
    /^[a-z_]+ \{/ { block = "" }
    /^    name: "libzul_crypto_code_defaults",/ { block = "code" }
    block == "code" && /^    srcs: \[/ { in_srcs = 1; next }
    in_srcs && /^    \],/ { in_srcs = 0 }
    in_srcs && /^        \/\/ / { layer = $2; next }
    in_srcs && /^        "/ { gsub(/[",]/, "", $1); print layer, $1 }
  ' Android.bp)
  if ! diff -u "$out/cmake/zul_layer_sources.txt" <(printf '%s\n' "$bp_sources") \
      >"$out/layer-sources.diff"; then
    sed 's/^/    /' "$out/layer-sources.diff"
    problem "Android.bp's library srcs differ from the layers of src/CMakeLists.txt (- CMake, + Android.bp)"
  fi
fi

echo "--- mini-soong"
work=$out/mini-soong
rm -rf "$work"
mkdir -p "$work/variables"
for d in include src testing tests; do ln -s "$root/$d" "$work/$d"; done

# The variant, and the rendering of the test module as a static library.
tests=$(python3 - "$root/Android.bp" "$work/Android.bp" "$work/variables/Android.bp" <<'PY'
import re, sys
src, variant_path, vars_path = sys.argv[1:4]
text = open(src).read()
variant = re.sub(r'^(\s*)version_script: "([^"]+)",$',
                 r'\1ldflags: ["-Wl,--version-script,\2"],', text, flags=re.M)
tests = re.findall(r'^cc_test \{\n    name: "([^"]+)"', variant, flags=re.M)
as_static = variant.replace("\ncc_test {", "\ncc_library_static {")
variant = variant.replace("\ncc_test {", "\ncc_binary {")
open(variant_path, "w").write(variant)
open(vars_path, "w").write(as_static)
print(" ".join(tests))
PY
)
(cd "$work" && mini-soong Android.bp Makefile) || problem "mini-soong failed"
(cd "$work/variables" && ln -sf ../include ../src ../testing ../tests . &&
 mini-soong Android.bp Makefile) || problem "mini-soong failed on the test rendering"
for t in $tests; do
  # The binary's own variables, with GoogleTest (which a cc_test gets by
  # itself), put where make reads them; its own code unoptimised, as the
  # CMake build compiles test programs (ZUL_TEST_CODE_OPTIONS).
  grep -E "^${t}_(CXXFLAGS|CFLAGS|LDFLAGS|LDLIBS|SRCS) " "$work/variables/Makefile" |
    sed -E "/^${t}_LDLIBS /s/\$/ -lgtest_main -lgtest -lm -lpthread/" >>"$work/Makefile.vars"
  echo "${t}_CXXFLAGS += -O0 -g1" >>"$work/Makefile.vars"
done
if [[ -f $work/Makefile.vars ]]; then
  { cat "$work/Makefile.vars"; echo; cat "$work/Makefile"; } >"$work/Makefile.full"
  mv "$work/Makefile.full" "$work/Makefile"
fi
# liblog's one header, in a folder of its own: Debian's android include
# folder also holds its BoringSSL headers.
# Both are named relative to the Makefile's folder, which make runs in: a
# path with a blank would not survive make's variables.
mkdir -p "$work/liblog-include/android"
ln -sf /usr/include/android/android/log.h "$work/liblog-include/android/log.h"
ln -sfn "$crypto_headers" "$work/libcrypto-include"
version=$(sed -nE 's/^project\(zul_crypto VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
# The generated Makefile compiles every static library into the same
# folder, so it runs with one job.
if [[ $target == library ]]; then
  tests=""
  target=libzul_crypto.so.$version
fi
if (cd "$work" && make "$target" \
      libcrypto_SYSTEM_INCLUDES=-isystemlibcrypto-include \
      liblog_SYSTEM_INCLUDES=-isystemliblog-include \
      libzul_crypto_soversion="$version") >"$work/make.log" 2>&1; then
  read -r -a test_names <<<"$tests"
  echo "    built: $(cd "$work" && for f in libzul_crypto.so.* "${test_names[@]}"; do
    if [[ -e $f ]]; then printf '%s ' "$f"; fi; done)"
else
  grep -E 'error|undefined' "$work/make.log" | head -n 20
  problem "make build failed (see $work/make.log)"
fi

lib=$work/libzul_crypto.so.$version
if [[ -f $lib ]]; then
  readelf -d "$lib" | grep -q 'SONAME.*\[libzul_crypto.so.1\]' || problem "SONAME is not libzul_crypto.so.1"
  readelf -d "$lib" | grep -q 'NEEDED.*\[libcrypto.so.0\]' || problem "does not link BoringSSL's libcrypto.so.0"
fi
if [[ -f $lib && $target == build ]]; then
  echo "--- exported symbols against the CMake build (BoringSSL)"
  if ! cmake -S . -B "$out/cmake" -DZUL_BACKEND=BoringSSL -DZUL_BUILD_TESTS=OFF \
         -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$out/cmake.log" 2>&1 ||
     ! cmake --build "$out/cmake" -j"$jobs" --target zul_crypto >>"$out/cmake.log" 2>&1; then
    problem "the CMake build failed (see $out/cmake.log)"
  fi
  symbols() { nm -D --defined-only "$1" | awk '{print $2, $3}' | sort; }
  if [[ -f $out/cmake/libzul_crypto.so ]]; then
    if diff -u <(symbols "$out/cmake/libzul_crypto.so") <(symbols "$lib") >"$out/symbols.diff"; then
      echo "    $(symbols "$lib" | wc -l) symbols, the same in both"
    else
      cat "$out/symbols.diff"; problem "mini-soong's library exports other symbols than CMake's"
    fi
  fi
fi

for t in $tests; do
  echo "--- $t (built by mini-soong)"
  if [[ -x $work/$t ]]; then
    # Debian's android libraries are found as the platform's loader finds
    # its own: the binary carries no RUNPATH.
    (cd "$work" && env -u ZUL_TESTVECTORS LD_LIBRARY_PATH="/usr/lib/$(gcc -print-multiarch)/android" \
       "./$t" --gtest_brief=1) >"$work/$t.log" 2>&1 ||
      { tail -n 30 "$work/$t.log"; problem "$t failed"; }
    grep -E '^\[  (PASSED|FAILED)  \]|tests? from .* ran|SKIPPED \]' "$work/$t.log" | sed 's/^/    /'
  else
    problem "$t was not built"
  fi
done

echo "=== summary ==="
if [[ $problems -eq 0 ]]; then echo "soong: passed, $SECONDS s"; else echo "soong: FAILED ($problems problems)"; exit 1; fi
