#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The constant-time probe on the target's instruction set: the library and
# tests/constant_time_probe.cc built by clang for 32-bit ARM in Thumb-2
# (cmake/toolchain-armhf-clang.cmake, the armhf preset's sysroot, BoringSSL),
# run under Debian's valgrind for armhf inside the armmp virtual machine,
# where valgrind runs natively. As in scripts/constant-time.sh, the
# validation build's machine code is first compared with the shipped
# build's (scripts/same-code.sh), and the memcheck log is sorted and judged
# there (--judge): a report in src/ or the probe fails.
#
# The kernel and busybox come from scripts/vm-test.sh armmp --prepare; the
# guest gets valgrind:armhf with the libc6:armhf loader and C library it
# needs, and libc6-dbg:armhf's debug files for them (downloaded into
# build/vm/debs, unpacked, never installed).
#
# Usage: scripts/vm-constant-time.sh
#   build/constant-time-armhf-clang: the build (both libraries); the guest's
#   memcheck log (memcheck.log), probe output (probe.log) and console.
# Environment:
#   ZUL_JOBS        parallel build jobs (default: nproc)
#   ZUL_VM_TIMEOUT  seconds before the machine counts as hung (900)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
jobs=${ZUL_JOBS:-$(nproc)}
dir=$src/build/constant-time-armhf-clang
debs=$src/build/vm/debs
vm=$src/build/vm/armmp
start=$SECONDS
step() { echo "== vm constant time: $* ($((SECONDS - start)) s)"; }

step "builds"
[[ -d build/armhf-sysroot/usr ]] || {
  scripts/install-deps.sh armhf && scripts/armhf-sysroot.sh build/armhf-sysroot >/dev/null; }
thumb="-mthumb -march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -gdwarf-4"
# valgrind 3.19 finds no symbols in lld's default layout.
link="-fuse-ld=lld -Wl,--no-rosegment"
cmake --preset armhf -B "$dir" --toolchain cmake/toolchain-armhf-clang.cmake \
  -DZUL_PLATFORM_ROOT="$src/build/armhf-sysroot" -DZUL_CONSTANT_TIME_VALIDATION=ON \
  "-DCMAKE_C_FLAGS=$thumb" "-DCMAKE_CXX_FLAGS=$thumb" \
  "-DCMAKE_EXE_LINKER_FLAGS=$link" "-DCMAKE_SHARED_LINKER_FLAGS=$link" >"$dir.configure.log" 2>&1 ||
  { tail -n 30 "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j"$jobs" --target zul_crypto zul_crypto_validation zul_constant_time_probe \
  >"$dir.build.log" 2>&1 || { tail -n 40 "$dir.build.log"; exit 1; }
step "machine code against the shipped build"
if ! code=$(ZUL_OBJDUMP=arm-linux-gnueabihf-objdump scripts/same-code.sh \
            "$dir/libzul_crypto.so" "$dir/libzul_crypto_validation.so"); then
  echo "$code"
  echo "constant time: 0 passed, 1 failed"
  exit 1
fi
echo "$code"

step "guest packages"
scripts/vm-test.sh armmp --prepare
(cd "$debs" && for p in valgrind libc6 libc6-dbg; do
   compgen -G "${p}_*_armhf.deb" >/dev/null || apt-get download -qq "$p:armhf"
 done)
root=$vm/ct-initramfs
rm -rf "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,t}
cp "$vm/busybox/bin/busybox" "$root/bin/busybox"
deb() { compgen -G "$debs/$1_*_armhf.deb" | sort -V | tail -n 1; }
dpkg-deb -x "$(deb valgrind)" "$root"
dpkg-deb -x "$(deb libc6)" "$root"
# Of the debug files only those of the loader and the C library, found by
# their build ids: valgrind needs the loader's symbols to start.
dbg=$(mktemp -d)
dpkg-deb -x "$(deb libc6-dbg)" "$dbg"
for f in "$root"/lib/arm-linux-gnueabihf/{ld-linux-armhf.so.3,libc.so.6}; do
  id=$(arm-linux-gnueabihf-readelf -n "$f" | sed -n 's/.*Build ID: \(..\)\(.*\)/\1\/\2/p')
  mkdir -p "$root/usr/lib/debug/.build-id/${id%/*}"
  cp "$dbg/usr/lib/debug/.build-id/$id.debug" "$root/usr/lib/debug/.build-id/$id.debug"
done
rm -rf "$dbg"
rm -rf "${root:?}"/usr/share "$root"/usr/lib/arm-linux-gnueabihf/{gconv,valgrind/*.a}
# The probe keeps its debug information (memcheck's reports name the
# source lines) and reads the test data by its build path.
cp "$dir/tests/zul_constant_time_probe" "$root/t/probe"
mkdir -p "$root$src/tests"
cp -r "$src/tests/data" "$root$src/tests/data"
android=$src/build/armhf-sysroot/usr/lib/arm-linux-gnueabihf/android
cp -L "$android"/lib{crypto,log}.so* /usr/arm-linux-gnueabihf/lib/lib{stdc++.so.6,gcc_s.so.1} \
  "$root/lib/arm-linux-gnueabihf/"
cat >"$root/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
echo 3 >/proc/sys/kernel/printk
t0=\$(date +%s)
valgrind --tool=memcheck --error-limit=no --num-callers=40 --fullpath-after=$src/ \\
  --log-file=/tmp/memcheck.log /t/probe >/tmp/probe.log 2>&1
echo "VM-PROBE-EXIT: \$?"
echo "VM-PROBE-TIME: \$(( \$(date +%s) - t0 )) s"
sed 's/^/VM-PROBE: /' /tmp/probe.log
sed 's/^/VM-MEMCHECK: /' /tmp/memcheck.log
echo "VM-END"
poweroff -f
EOF
chmod 755 "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$vm/ct-initrd.cpio.gz"

step "boot and probe"
console=$dir/console.log
timeout --foreground -k 10 "${ZUL_VM_TIMEOUT:-900}" qemu-system-arm -M virt -cpu cortex-a15 \
  -smp 2 -m 512 -nic none -nographic -no-reboot -kernel "$(ls "$vm"/kernel/boot/vmlinuz-*)" \
  -initrd "$vm/ct-initrd.cpio.gz" -append "console=ttyAMA0 panic=-1 rdinit=/init quiet" \
  </dev/null 2>&1 | tr -d '\r' >"$console" || true
sed -n 's/^VM-PROBE: //p' "$console" >"$dir/probe.log"
sed -n 's/^VM-MEMCHECK: //p' "$console" >"$dir/memcheck.log"
rc=$(sed -n 's/^VM-PROBE-EXIT: //p' "$console")
grep -q '^VM-END$' "$console" || { tail -n 30 "$console"; rc=${rc:-124}; }
step "probe ran $(sed -n 's/^VM-PROBE-TIME: //p' "$console")"
scripts/constant-time.sh --judge "clang Thumb-2, BoringSSL, armmp VM, code as shipped (${code%%,*})" \
  "$dir" "${rc:-1}"
