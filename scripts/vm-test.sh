#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Runs the suite on a real ARM kernel in a virtual machine, with the dek_req
# kernel module (kernel/dek_req/) and its test module dek_req_test loaded
# (after a check that dek_req itself carries no test machinery): the driver-facing suites built
# against the module's control interface (tests/kmod/), the module checks,
# random request records, an unload check, the demo's story, and the rest of
# the armhf suite natively.
#
# Usage: scripts/vm-test.sh armmp|arm64 [--demo|--random|--bench|--prepare]
#   armmp  Debian's 32-bit armmp kernel under qemu-system-arm (cortex-a15)
#   arm64  Debian's arm64 kernel under qemu-system-aarch64 (cortex-a57),
#          running the same 32-bit armhf programs: the module's
#          compat_ioctl serves them
#   --demo    boots and runs only the demo against the module
#   --random  boots and runs only the random request records (set
#             ZUL_KMOD_RECORDS for a long run)
#   --bench   boots and runs only the kernel-path benchmark
#             (bench/kernel_path_bench.cc) and prints its table; it fails
#             on a failed request, never on a time (scripts/bench.sh
#             runs it with ZUL_BENCH_VM=1)
#   --prepare fetches and unpacks the guest kernel and busybox only
#             (build/vm/FLAVOUR/{kernel,busybox}, the packages in
#             build/vm/debs) and stops: for scripts/vm-constant-time.sh,
#             which boots a machine of its own
#
# Everything is fetched once and cached under build/vm/ (Debian's kernel
# image and headers of the guest architecture and busybox-static, unpacked,
# never installed); the module is built out of tree against those headers.
# The armhf programs come from an armhf preset's build tree (the device
# build: clang, lld, Thumb-2; ZUL_ARMHF_BUILD, default build/armhf, of the
# preset ZUL_ARMHF_PRESET, default armhf; sysroot build/armhf-sysroot),
# reconfigured with -DZUL_KMOD_TESTS=ON (configured when missing or
# configured with another toolchain); the guest gets the libcrypto that tree
# was built against.
#
# Environment:
#   ZUL_ARMHF_BUILD   armhf build tree (default build/armhf)
#   ZUL_ARMHF_PRESET  its configure preset (default armhf; armhf-api28: the
#                     libcrypto of API 28 devices)
#   ZUL_TESTVECTORS   published test vectors for the native suite (optional)
#   ZUL_KMOD_RECORDS  random request records per random-record test
#   ZUL_VM_TIMEOUT    seconds before a hanging boot or run fails (1800: the
#                     stage shares the processors with the host lane)
#   ZUL_VM_SKIP       native programs to leave out (scripts/vm-programs.txt
#                     says which programs each guest runs)
#   ZUL_JOBS          parallel build jobs (default: the cores this process may use)
#
# Ends with "vm-test FLAVOUR: N passed, M failed" (programs and checks); the
# stage fails on any failure, a missing summary (hang, crash) or a kernel
# log with "Internal error:", "Unhandled fault:", "BUG" or "WARNING".

set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
readonly SRC
flavour=${1:-}
mode=all
case ${2:-} in
  --demo) mode=demo ;;
  --random) mode=random ;;
  --bench) mode=bench ;;
  --prepare) mode=prepare ;;
  '') ;;
  *) echo "unknown argument: $2" >&2; exit 2 ;;
esac
case ${flavour} in
  armmp)
    guest_arch=armhf kernel_arch=arm cross=arm-linux-gnueabihf-
    qemu=(qemu-system-arm -M virt -cpu cortex-a15) ;;
  arm64)
    guest_arch=arm64 kernel_arch=arm64 cross=aarch64-linux-gnu-
    qemu=(qemu-system-aarch64 -M virt -cpu cortex-a57) ;;
  *) echo "usage: $0 armmp|arm64 [--demo|--random|--bench|--prepare]" >&2; exit 2 ;;
esac
readonly JOBS=${ZUL_JOBS:-$(nproc)}
readonly TIMEOUT=${ZUL_VM_TIMEOUT:-1800}
ARMHF=${ZUL_ARMHF_BUILD:-${SRC}/build/armhf}
mkdir -p "${ARMHF}"
ARMHF=$(cd "${ARMHF}" && pwd)
readonly VM=${SRC}/build/vm
readonly DEBS=${VM}/debs
readonly WORK=${VM}/${flavour}
mkdir -p "${DEBS}" "${WORK}"

start=${SECONDS}
step() { echo "== vm ${flavour}: $* ($((SECONDS - start)) s)" >&2; }

# ---------------------------------------------------------------------------
step "host packages"
"${SRC}/scripts/install-deps.sh" vm "${flavour}"
# The image and the headers must be of one ABI: the one the meta package
# names today.
meta=linux-image-${flavour}:${guest_arch}
abi=$(apt-cache depends "${meta}" | sed -n 's/.*Depends: linux-image-\([^:]*\).*/\1/p' | head -n 1)
[[ -n ${abi} ]] || { echo "vm: no kernel image behind ${meta}" >&2; exit 1; }

step "guest packages (${abi})"
fetch() {  # package:arch ...
  local want=() p
  for p in "$@"; do
    compgen -G "${DEBS}/${p%%:*}_*_${p##*:}.deb" >/dev/null || want+=("$p")
  done
  [[ ${#want[@]} -eq 0 ]] && return 0
  if id _apt >/dev/null 2>&1 && [[ $(id -u) -eq 0 ]]; then chown _apt "${DEBS}"; fi
  (cd "${DEBS}" && apt-get download -qq "${want[@]}")
}
deb_of() { compgen -G "${DEBS}/$1_*_$2.deb" | sort -V | tail -n 1; }
fetch "linux-image-${abi}:${guest_arch}" "linux-headers-${abi}:${guest_arch}" \
  "busybox-static:${guest_arch}"
if [[ ! -f ${WORK}/unpacked-${abi} ]]; then
  rm -rf "${WORK}/kernel" "${WORK}/headers" "${WORK}/busybox" "${WORK}"/unpacked-*
  dpkg-deb -x "$(deb_of "linux-image-${abi}" "${guest_arch}")" "${WORK}/kernel"
  dpkg-deb -x "$(deb_of "linux-headers-${abi}" "${guest_arch}")" "${WORK}/headers"
  dpkg-deb -x "$(deb_of busybox-static "${guest_arch}")" "${WORK}/busybox"
  touch "${WORK}/unpacked-${abi}"
fi
# The headers' scripts point at the kbuild package, which is the host's.
mkdir -p "${WORK}/headers/usr/lib"
ln -sfn /usr/lib/linux-kbuild-6.1 "${WORK}/headers/usr/lib/linux-kbuild-6.1"
vmlinuz=${WORK}/kernel/boot/vmlinuz-${abi}
moddir=${WORK}/kernel/lib/modules/${abi}
[[ ${mode} == prepare ]] && { step "prepared"; exit 0; }

step "module"
rm -rf "${WORK}/module"
# Kbuild refuses folders whose paths hold blanks or colons, so the headers
# (4-5 MB) and the module are built in a copy under a temporary folder.
kbuild=$(mktemp -d)
cp -a "${WORK}/headers" "${kbuild}/headers"
cp -r "${SRC}/kernel/dek_req" "${kbuild}/module"
make -s -C "${kbuild}/headers/usr/src/linux-headers-${abi}" M="${kbuild}/module" \
  ARCH="${kernel_arch}" CROSS_COMPILE="${cross}" DEK_REQ_WERROR=y -j"${JOBS}" modules 2>&1 |
  grep -v 'Skipping BTF generation' || true
cp -r "${kbuild}/module" "${WORK}/module"
rm -rf "${kbuild}"
for ko in dek_req dek_req_test; do
  [[ -f ${WORK}/module/${ko}.ko ]] || { echo "vm: module build failed (${ko}.ko)" >&2; exit 1; }
done

step "shipped module"
# dek_req.ko is the module that ships: none of the test machinery (the
# control device, the request log and its records, the injections, the
# load parameters that turned them on, the kept keys of test personas) may
# be in its symbols or strings. The same words are looked for in
# dek_req_test.ko, where each must be found, so that the check is known to
# see them.
test_words='dek_ctl|DEK_CTL|log_records|test_control|fail_load|dek_inject|dek_log_bytes|dek_kept'
module_words() { { "${cross}nm" "$1" | awk '{ print $NF }'; "${cross}strings" -a "$1"; } | grep -oE "${test_words}" | sort -u; }
found=$(module_words "${WORK}/module/dek_req.ko" || true)
if [[ -n ${found} ]]; then
  echo "vm ${flavour}: dek_req.ko carries test machinery: $(echo "${found}" | tr '\n' ' ')" >&2
  exit 1
fi
control=$(module_words "${WORK}/module/dek_req_test.ko" | grep -cvE '^(test_control|DEK_CTL)$' || true)
if [[ ${control} -ne 6 ]]; then
  echo "vm ${flavour}: the check does not find the test machinery in dek_req_test.ko" >&2
  exit 1
fi

step "armhf programs"
# The preset's sysroot is made when missing (a tree may outlive it).
if [[ ! -d ${SRC}/build/armhf-sysroot/usr ]]; then
  "${SRC}/scripts/install-deps.sh" armhf
  "${SRC}/scripts/armhf-sysroot.sh" "${SRC}/build/armhf-sysroot" >/dev/null
fi
# The device build (clang, lld, Thumb-2): a tree configured with another
# toolchain is configured afresh.
if ! grep -qs '/toolchain-armhf-clang\.cmake")$' "${ARMHF}"/CMakeFiles/*/CMakeSystem.cmake; then
  (cd "${SRC}" && cmake --preset "${ZUL_ARMHF_PRESET:-armhf}" --fresh -B "${ARMHF}" -DZUL_KMOD_TESTS=ON) >/dev/null
else
  cmake "${ARMHF}" -DZUL_KMOD_TESTS=ON >/dev/null
fi
cmake --build "${ARMHF}" -j "${JOBS}" >/dev/null
build=${ARMHF}

# ---------------------------------------------------------------------------
step "initramfs"
root=${WORK}/initramfs
rm -rf "${root}"
mkdir -p "${root}"/{bin,sbin,dev,proc,sys,tmp,lib/arm-linux-gnueabihf,mods,t/kmod,t/native}
cp "${WORK}/busybox/bin/busybox" "${root}/bin/busybox"

# Crypto modules the driver's algorithms live in, dependencies first.
modinfo_field() { "${cross}objcopy" -O binary -j .modinfo "$1" /dev/stdout | tr '\0' '\n' | sed -n "s/^$2=//p"; }
declare -A placed=()
order=()
place_module() {
  local name=$1 file dep
  [[ -n ${placed[$name]:-} ]] && return 0
  file=$(find "${moddir}/kernel" -name "${name}.ko" -o -name "${name//-/_}.ko" | head -n 1)
  [[ -n ${file} ]] || return 0  # built into the kernel
  placed[$name]=1
  for dep in $(modinfo_field "${file}" depends | tr ',' ' '); do place_module "${dep}"; done
  cp "${file}" "${root}/mods/"
  order+=("$(basename "${file}")")
}
# The P-256 self-test needs the default random generator (drbg), whose
# self-tests need ctr(aes) and sha512: that order.
for m in gf128mul ghash-generic ctr gcm sha512_generic drbg ecc ecdh_generic; do place_module "$m"; done
cp "${WORK}/module/dek_req.ko" "${WORK}/module/dek_req_test.ko" "${root}/"
printf '%s\n' "${order[@]}" >"${root}/mods/order"

# Programs, stripped of debug information, and the libraries they need.
strip_to() { "arm-linux-gnueabihf-strip" --strip-debug -o "$2" "$1"; }
# Which programs this guest runs, and in what order: scripts/vm-programs.txt.
# programs_of SET AVAILABLE...: "NAME LEAVE_OUT" lines of the programs of
# SET (kmod, native) among AVAILABLE.
programs_of() {
  local set=$1
  shift
  awk -v guest="${flavour}" -v set="${set}" -v available="$*" '
    !/^#/ && NF == 4 && $1 == guest && $2 == set {
      rules[++n] = $3; out[n] = $4; if ($3 != "*") named[$3] = 1
    }
    END {
      m = split(available, have, " ")
      for (i = 1; i <= n; i++) {
        if (rules[i] != "*") {
          for (j = 1; j <= m; j++) if (have[j] == rules[i]) print rules[i], out[i]
          continue
        }
        for (j = 1; j <= m; j++) if (!(have[j] in named)) print have[j], out[i]
      }
    }' "${SRC}/scripts/vm-programs.txt"
}
mapfile -t available < <(cd "${build}/tests/kmod" && ls)
kmod=()
while read -r name _; do
  strip_to "${build}/tests/kmod/${name}" "${root}/t/kmod/${name}"
  kmod+=("${name}")
done < <(programs_of kmod "${available[@]}")
# ZUL_VM_SKIP names native programs left out of this run.
skip=" ${ZUL_VM_SKIP-} "
mapfile -t available < <(ctest --test-dir "${build}" -N | sed -n 's/^ *Test *#[0-9]*: *//p' |
  while read -r name; do if [[ -x ${build}/tests/${name} ]]; then echo "${name}"; fi; done)
native=()
while read -r name leave_out; do
  if [[ ${skip} == *" ${name} "* ]]; then
    [[ ${mode} == all ]] &&
      echo "vm ${flavour}: native/${name} left out of this run (ZUL_VM_SKIP)" >&2
    continue
  fi
  strip_to "${build}/tests/${name}" "${root}/t/native/${name}"
  native+=("${name} ${leave_out}")
done < <(programs_of native "${available[@]}")
if [[ ${#kmod[@]} -eq 0 ]]; then
  echo "vm: no test programs in ${build}" >&2
  exit 1
fi
strip_to "${build}/demo/zul_demo_kmod" "${root}/t/zul_demo_kmod"
strip_to "${build}/bench/zul_kernel_path_bench" "${root}/t/zul_kernel_path_bench"
# zulctl, for the persona's lock and unlock from the command line and the
# rewrap of records made while it was locked.
strip_to "${build}/tools/zulctl/zulctl" "${root}/t/zulctl"
lib=$(readlink -f "${build}/libzul_crypto.so")
# Tests read the shared library and the test data by their build paths.
mkdir -p "${root}$(dirname "${lib}")" "${root}${SRC}/tests"
strip_to "${lib}" "${root}${lib}"
cp -r "${SRC}/tests/data" "${root}${SRC}/tests/data"
cp "${root}${lib}" "${root}/lib/arm-linux-gnueabihf/libzul_crypto.so.1"
crypto=$(sed -n 's/^ZUL_BORINGSSL_LIBRARY:INTERNAL=//p' "${build}/CMakeCache.txt")
search=("$(dirname "${crypto}")" "${SRC}/build/armhf-sysroot/usr/lib/arm-linux-gnueabihf/android"
        /usr/arm-linux-gnueabihf/lib)
declare -A have=()
add_needed() {
  local f=$1 n d
  for n in $("arm-linux-gnueabihf-readelf" -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [[ -n ${have[$n]:-} ]] && continue
    have[$n]=1
    for d in "${search[@]}"; do
      if [[ -e $d/$n ]]; then
        cp -L "$d/$n" "${root}/lib/arm-linux-gnueabihf/$n"
        add_needed "$d/$n"
        break
      fi
    done
  done
}
for f in "${root}"/t/native/* "${root}"/t/kmod/* "${root}"/t/zul_* "${root}/t/zulctl" "${root}${lib}"; do
  [[ -e $f ]] || continue
  add_needed "$f"
done
cp -L /usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3 "${root}/lib/ld-linux-armhf.so.3"
vectors=${ZUL_TESTVECTORS:-}
if [[ -n ${vectors} && -d ${vectors} ]]; then cp -r "${vectors}" "${root}/vectors"; fi

: >"${root}/t/native.list"   # NAME LEAVE_OUT lines; none in a guest that runs none
[[ ${#native[@]} -eq 0 ]] || printf '%s\n' "${native[@]}" >"${root}/t/native.list"
printf '%s\n' "${kmod[@]}" >"${root}/t/kmod.list"
echo "${mode}" >"${root}/t/mode"
echo "${ZUL_KMOD_RECORDS:-}" >"${root}/t/records"
cp "${SRC}/scripts/vm-guest-init.sh" "${root}/init"
chmod 755 "${root}/init"
(cd "${root}" && find . | cpio -o -H newc --quiet | gzip -1) >"${WORK}/initrd.cpio.gz"

# ---------------------------------------------------------------------------
step "boot"
console=${WORK}/console.log
set +e
timeout --foreground -k 10 "${TIMEOUT}" "${qemu[@]}" -smp 2 -m 512 -nic none -nographic \
  -no-reboot -kernel "${vmlinuz}" -initrd "${WORK}/initrd.cpio.gz" \
  -append "console=ttyAMA0 panic=-1 rdinit=/init quiet" </dev/null >"${console}" 2>&1
qemu_rc=$?
set -e
tr -d '\r' <"${console}" >"${console}.txt"
# The guest's own report, without the kernel log it prints at the end.
sed -n '/^VM: /p; /^VM-OUT: /p' "${console}.txt" | sed 's/^VM-OUT: /    /'

failed=0
summary=$(grep -E '^VM-SUMMARY: [0-9]+ passed, [0-9]+ failed' "${console}.txt" | tail -n 1 || true)
if [[ ${qemu_rc} -eq 124 || ${qemu_rc} -eq 137 ]]; then
  echo "vm ${flavour}: timed out after ${TIMEOUT} s" >&2
  failed=1
fi
if [[ -z ${summary} ]]; then
  echo "vm ${flavour}: no summary from the guest (qemu exit ${qemu_rc}); console tail:" >&2
  tail -n 40 "${console}.txt" >&2
  failed=1
fi
# Kernel trouble anywhere on the console or in the kernel log the guest
# dumped at the end.
if grep -nE 'Internal error:|Unhandled fault:|\bBUG\b|\bWARNING\b|Kernel panic|Oops' "${console}.txt" |
   grep -v '^[0-9]*:VM' >"${WORK}/kernel-trouble.txt"; then
  echo "vm ${flavour}: kernel reported trouble:" >&2
  head -n 20 "${WORK}/kernel-trouble.txt" >&2
  failed=1
fi
# The demo's story or the benchmark's table, as the guest printed it.
if [[ ${mode} == demo || ${mode} == bench ]]; then
  tag=${mode^^}
  sed -n "/^VM-${tag}-BEGIN\$/,/^VM-${tag}-END\$/p" "${console}.txt" | sed '1d;$d'
fi
n_pass=0 n_fail=1
if [[ ${summary} =~ ([0-9]+)\ passed,\ ([0-9]+)\ failed ]]; then
  n_pass=${BASH_REMATCH[1]} n_fail=${BASH_REMATCH[2]}
fi
[[ ${failed} -eq 1 && ${n_fail} -eq 0 ]] && n_fail=1
step "done"
echo "vm-test ${flavour}: ${n_pass} passed, ${n_fail} failed"
[[ ${n_fail} -eq 0 ]]
