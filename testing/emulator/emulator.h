// SPDX-License-Identifier: Apache-2.0
// The emulated key driver.
//
// The emulated driver takes the place of the kernel driver behind
// "/dev/dek_req" and of its sysfs switch "/sys/class/misc/dek_log/key_dump"
// by interposing open/open64/openat/openat64/__open_2/__open64_2/
// __openat_2/__openat64_2, ioctl, close, fopen/fopen64 at the libc
// boundary. Everything else goes through to libc. The descriptor it hands
// out for the device is a real descriptor of a placeholder file opened with
// the caller's flags, so close and close-on-exec behave as for the device.
//
// Linked into a test executable it serves that process; built as
// libzul_emulator_preload.so it serves any program through LD_PRELOAD
// (with persona 0 present and unlocked, and a key-dump file reading "0",
// unless the environment configures it otherwise: emulator_config.h).
// Only the absolute paths are recognised (openat with a relative path goes
// to libc), and fopen serves the key-dump file only. Descriptors are tracked
// from open to close; a copy made with dup, dup2, dup3 or fcntl (F_DUPFD,
// F_DUPFD_CLOEXEC) of a device descriptor is one too, and a number libc
// hands out again is no longer one.
//
// Answers of the emulated driver (each failure is -1 with errno; a failed
// request writes nothing into the request record):
// - any code other than the four requests: ENOTTY; a null record: EFAULT;
// - a persona id that does not exist: ENOENT;
// - DEK_ENCRYPT_DEK: EIO while the persona is locked; EINVAL when dek.len
//   is 0 or above kMaxWrappableDekLen (dek.type is not looked at). Success
//   writes edek as described at kWrappedDekType and leaves dek as it came;
// - DEK_DECRYPT_DEK: EACCES while locked; EINVAL when edek.len is below
//   kWrapOverhead + 1 or above 400; EBADMSG when the record does not
//   authenticate (altered bytes, type or len, another persona, a persona
//   removed and added again). Success writes dek.len, dek.buf (the rest of
//   buf zero) and dek.type = edek.type, and leaves edek as it came;
// - DEK_GET_KEK: EINVAL for a type other than 13 to 16, EACCES for 14 and
//   16 while locked; success writes the whole kek field (kek_bytes());
// - DEK_IS_KEK_AVAIL: writes avail: 1 for types 13 to 16 (0 for 14 and 16
//   while locked), 0 for any other type.
//
// Tests control it through the driver-control interface, which the kernel
// module's control client implements as well.

#ifndef ZUL_TESTING_EMULATOR_H_
#define ZUL_TESTING_EMULATOR_H_

#include "driver_control.h"

// The emulator's own code names the interface it implements as its own.
namespace zul_emulator {
using zul_control::add_persona;
using zul_control::answer_next;
using zul_control::clear_requests;
using zul_control::dropped_requests;
using zul_control::fail_next_errno;
using zul_control::fail_next_result;
using zul_control::Feature;
using zul_control::kDefaultRequestLogCapacity;
using zul_control::kek_bytes;
using zul_control::kMaxWrappableDekLen;
using zul_control::kWrapOverhead;
using zul_control::kWrappedDekType;
using zul_control::lock;
using zul_control::on_key_dump_open;
using zul_control::open_device_descriptors;
using zul_control::record_requests;
using zul_control::remove_key_dump;
using zul_control::remove_persona;
using zul_control::Request;
using zul_control::request_count;
using zul_control::request_log_capacity;
using zul_control::requests;
using zul_control::reset;
using zul_control::set_device_present;
using zul_control::set_key_dump;
using zul_control::set_request_log_capacity;
using zul_control::succeed_without_avail_next;
using zul_control::unlock;
using zul_control::unsupported;
using zul_control::wrap_type_next;
}  // namespace zul_emulator

#endif  // ZUL_TESTING_EMULATOR_H_
