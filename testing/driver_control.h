// SPDX-License-Identifier: Apache-2.0
// The driver-control interface of the tests: what a test does to the key
// driver behind "/dev/dek_req" besides sending it requests (personas and
// their locks, the device's presence, the key-dump switch, injected
// failures, the log of requests received). It has two implementations:
// the emulated driver (testing/emulator/, emulator.h says how it answers),
// which can do everything, and testing/kernel_control/, which drives the
// kernel module (kernel/dek_req/) through its test module's control device
// (unsupported() names what that one cannot do).
//
// All functions are thread-safe.

#ifndef ZUL_TESTING_DRIVER_CONTROL_H_
#define ZUL_TESTING_DRIVER_CONTROL_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace zul_control {

// The wrapped record written by DEK_ENCRYPT_DEK: type kWrappedDekType (or
// the code given to wrap_type_next), len = kWrapOverhead + dek.len, buf =
// 12-byte random nonce || AES-256-GCM ciphertext of the DEK || 16-byte tag,
// the rest of buf zero. The key is the persona's symmetric key; the
// associated data is the persona id and the record's type (both 32-bit
// little-endian), so neither can be changed without the unwrap failing.
// The tag and nonce take 28 of the 400 bytes: a DEK of more than
// kMaxWrappableDekLen bytes has no wrapped form and is refused (EINVAL).
inline constexpr int32_t kWrappedDekType = 2;
inline constexpr uint32_t kWrapOverhead = 12 + 16;
inline constexpr uint32_t kMaxWrappableDekLen = 400 - kWrapOverhead;

// Back to the initial state: no personas, device present, key-dump file
// absent, no injected failures (fail_nth's included), counters and recorded
// requests cleared, requests recorded, the request log's capacity
// kDefaultRequestLogCapacity.
void reset();

// Personas. A new persona is unlocked and has a fresh 256-bit symmetric key
// plus real key pairs: DH group 14 (KEK types 13 public, 14 private) and
// P-256 (15 public, 16 private). Returns false if it already exists.
bool add_persona(int userid);
void remove_persona(int userid);
// While locked, the persona's symmetric key and private KEKs are
// unavailable: DEK_ENCRYPT_DEK fails with EIO, DEK_DECRYPT_DEK and
// DEK_GET_KEK of types 14 and 16 fail with EACCES, and DEK_IS_KEK_AVAIL
// answers 0 for them. Public KEKs stay available.
void lock(int userid);
void unlock(int userid);
// The persona's KEK of |type| (13 to 16) as the driver hands it out; an
// all-zero record when there is none.
std::vector<unsigned char> kek_bytes(int userid, int type);

// Device presence: when absent, opening "/dev/dek_req" fails with ENOENT
// (descriptors already open keep working).
void set_device_present(bool present);
// Number of device descriptors currently open. reset() leaves them open.
int open_device_descriptors();

// Key-dump switch file content; remove_key_dump() makes it absent (open
// and fopen then fail with ENOENT). The file opens for reading only: other
// access modes fail with EACCES.
void set_key_dump(const std::string& content);
void remove_key_dump();
// Runs |hook| with the key-dump file's descriptor each time the file is
// opened, while it is open and before the opener gets it (an empty hook:
// none). reset() removes it. The hook runs on the opening thread, outside
// the driver's lock.
void on_key_dump_open(std::function<void(int fd)> hook);

// Failure injection. A pending injection is used up by the next ioctl on a
// device descriptor, whatever its code (it has an effect only where stated);
// calling the same function again replaces the pending value. Injected
// failures take precedence over every other answer:
// - fail_next_errno: the ioctl returns -1 with errno |err|;
// - fail_next_result: the ioctl returns |result| (non-zero) and leaves errno
//   at |stale_errno|, touching no record;
// - succeed_without_avail_next: DEK_IS_KEK_AVAIL returns 0 without writing
//   avail;
// - wrap_type_next: a successful DEK_ENCRYPT_DEK writes |type| (for example
//   a negative code) into the wrapped record's type;
// - answer_next: the ioctl copies |bytes| over the request record (at most
//   the record's size; a shorter answer writes only its own length), then
//   returns |result|, setting errno to |err| when |result| is non-zero; the
//   driver's own answer is not computed. For answers of any content.
void fail_next_errno(int err);
void fail_next_result(int result, int stale_errno);
void succeed_without_avail_next();
void wrap_type_next(int32_t type);
void answer_next(int result, int err, const std::vector<unsigned char>& bytes);

// The ioctls received on a device descriptor, in order, injected failures
// included: the request code, the address of the request record and the
// record's bytes as received (532, 820 or 12 bytes by the code; empty for
// unknown codes and null records). The log is bounded: requests() returns
// the most recent request_log_capacity() of them (kDefaultRequestLogCapacity
// after reset()), oldest first, and dropped_requests() counts those the log
// let go (the oldest first) since the last clear. request_count() counts all
// of them; clear_requests() forgets them and sets both counts to 0.
struct Request {
  unsigned long code;
  const void* address;
  std::vector<unsigned char> bytes;
};
inline constexpr size_t kDefaultRequestLogCapacity = 1024;
size_t request_count();
std::vector<Request> requests();
void clear_requests();
size_t dropped_requests();
size_t request_log_capacity();
// Keeps at most |capacity| requests from now on (0: none, only counted);
// when fewer than the log holds, the oldest go and are counted as dropped.
void set_request_log_capacity(size_t capacity);
// Whether requests are recorded and counted (on after reset()). Off, a
// request that finds no injection pending takes no lock but the personas'
// reader lock: for benchmarks of many threads.
void record_requests(bool on);

// What a driver behind this interface may be unable to do: the emulated
// driver can do everything, the kernel module not all. A test that needs
// one of these asks first and skips with the reason.
enum class Feature {
  // on_key_dump_open with a hook: code run in the opening process while the
  // key-dump file is open.
  kKeyDumpOpenHook,
  // fail_next_result and answer_next with a result from -4095 to -1 other
  // than answer_next's -1: a negative result with errno left alone.
  kNegativeResultWithStaleErrno,
  // fail_next_result and answer_next setting errno in the request itself: a
  // driver that returns a result leaves errno as the caller had it (the
  // module's control library sets it when the injection is armed).
  kErrnoSetWithResult,
  // set_request_log_capacity: a log of the size the caller chooses.
  kRequestLogCapacity,
};
// Null when the driver can do |feature|, otherwise why it cannot. Calling a
// function for something the driver cannot do ends the process with that
// reason on stderr.
const char* unsupported(Feature feature);

}  // namespace zul_control

#endif  // ZUL_TESTING_DRIVER_CONTROL_H_
