// SPDX-License-Identifier: Apache-2.0
// The emulated driver's control interface (emulator/emulator.h),
// implemented for the dek_req kernel module through the control device
// /dev/dek_ctl of its test module (dek_req_test, loaded on top of dek_req),
// so that the driver-facing tests run unchanged against the module in a
// virtual machine. Nothing here interposes libc: the library
// under test opens the real /dev/dek_req.
//
// Differences from the emulated driver, all kept out of the tests' way:
// - the module counts open files of /dev/dek_req: a descriptor copied with
//   dup shares its file and is not counted again;
// - the request log keeps the latest zul_kmod::log_capacity() requests of
//   any process (request_count() counts all of them);
// - a key-dump content is at most 64 bytes;
// - injected errno values are 1 to 511 (the kernel keeps 512 up);
// - the bytes of logged requests are there only when the test module was
//   loaded with log_records=1 (zero otherwise);
// - what unsupported() names cannot be done; asking for it ends the
//   process with the reason.

#include "kernel_control/kernel_control.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "dek_req_test.h"
#include "emulator/emulator.h"

static_assert(sizeof(dek_ctl_persona) == DEK_CTL_PERSONA_SIZE, "persona");
static_assert(sizeof(dek_ctl_kek) == DEK_CTL_KEK_SIZE, "kek");
static_assert(sizeof(dek_ctl_inject) == DEK_CTL_INJECT_SIZE, "inject");
static_assert(sizeof(dek_ctl_log_entry) == DEK_CTL_LOG_ENTRY_SIZE, "entry");
static_assert(sizeof(dek_kek) == sizeof(_kek), "kek record");

static_assert(zul_kmod::kGetKek == DEK_KIND_GET_KEK &&
                  zul_kmod::kEncrypt == DEK_KIND_ENCRYPT &&
                  zul_kmod::kDecrypt == DEK_KIND_DECRYPT &&
                  zul_kmod::kIsKekAvail == DEK_KIND_IS_KEK_AVAIL &&
                  zul_kmod::kOther == DEK_KIND_OTHER &&
                  zul_kmod::kAnyKind == DEK_KIND_ANY,
              "the request kinds are the test module's");
namespace {

constexpr char kControlPath[] = "/dev/dek_ctl";

const char kHookReason[] =
    "the kernel module cannot run code in the opening process while "
    "/sys/class/misc/dek_log/key_dump is open";
const char kErrnoReason[] =
    "a kernel driver that returns a result leaves errno as the caller had "
    "it: fail_next_result sets it when the injection is armed, not in the "
    "request";
const char kLogCapacityReason[] =
    "the module's request log has a fixed capacity (DEK_LOG_CAPACITY)";
const char kNegativeResultReason[] =
    "a kernel driver cannot return a negative result from -4095 to -1: "
    "user space takes it for an errno";

[[noreturn]] void give_up(const char* what, const char* why) {
  (void)fprintf(stderr, "kernel_control: %s: %s\n", what, why);
  abort();
}

// The control device, opened on first use and kept open (close-on-exec,
// above the standard streams).
int control() {
  static std::once_flag once;
  static int fd = -1;
  std::call_once(once, [] {
    const int raw = open(kControlPath, O_RDWR | O_CLOEXEC);
    if (raw < 0) give_up(kControlPath, strerror(errno));
    fd = fcntl(raw, F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    (void)close(raw);
    if (fd < 0) give_up(kControlPath, strerror(err));
  });
  return fd;
}

// Issues one control request; returns 0 or the errno. Keeps errno.
int ctl(unsigned long code, void* arg) {
  const int saved = errno;
  const int rc = ioctl(control(), code, arg);
  const int err = rc == 0 ? 0 : errno;
  errno = saved;
  return err;
}

// A control request that must succeed.
void must(unsigned long code, void* arg, const char* what) {
  const int err = ctl(code, arg);
  if (err != 0) give_up(what, strerror(err));
}

bool negative_errno_range(int result) { return result < 0 && result >= -4095; }

// The errno values the module injects; from 512 up they are the kernel's.
bool injectable_errno(int err) { return err >= 1 && err <= 511; }

void inject(uint32_t action, int32_t value, int32_t err,
            const std::vector<unsigned char>* bytes, const char* what) {
  dek_ctl_inject in{};
  in.action = action;
  in.kinds = DEK_KIND_ANY;
  in.nth = 1;
  in.value = value;
  in.err = err;
  if (bytes != nullptr) {
    in.len = static_cast<uint32_t>(std::min(bytes->size(), sizeof(in.bytes)));
    memcpy(in.bytes, bytes->data(), in.len);
  }
  must(DEK_CTL_INJECT, &in, what);
  memset(&in, 0, sizeof(in));
}

dek_ctl_log_info log_info() {
  dek_ctl_log_info info{};
  must(DEK_CTL_LOG_INFO, &info, "request log");
  return info;
}

}  // namespace

namespace zul_control {

void reset() { must(DEK_CTL_RESET, nullptr, "reset"); }

bool add_persona(int userid) {
  dek_ctl_persona in{};
  in.userid = userid;
  const int err = ctl(DEK_CTL_ADD_PERSONA, &in);
  if (err != 0 && err != EEXIST) {
    (void)fprintf(stderr, "kernel_control: add_persona(%d): %s\n", userid,
                  strerror(err));
  }
  return err == 0;
}

void remove_persona(int userid) {
  int32_t id = userid;
  (void)ctl(DEK_CTL_REMOVE_PERSONA, &id);  // ENOENT: nothing to remove
}

void lock(int userid) {
  dek_ctl_lock in{userid, 1};
  (void)ctl(DEK_CTL_SET_LOCK, &in);  // ENOENT: no such persona
}

void unlock(int userid) {
  dek_ctl_lock in{userid, 0};
  (void)ctl(DEK_CTL_SET_LOCK, &in);
}

std::vector<unsigned char> kek_bytes(int userid, int type) {
  std::vector<unsigned char> bytes(sizeof(_kek), 0);
  dek_ctl_kek in{};
  in.userid = userid;
  in.type = type;
  if (ctl(DEK_CTL_GET_KEK, &in) == 0) {
    memcpy(bytes.data(), &in.kek, sizeof(_kek));
  }
  memset(&in, 0, sizeof(in));
  return bytes;
}

void set_device_present(bool present) {
  uint32_t value = present ? 1 : 0;
  must(DEK_CTL_SET_PRESENT, &value, "set_device_present");
}

int open_device_descriptors() {
  uint32_t count = 0;
  must(DEK_CTL_OPEN_COUNT, &count, "open_device_descriptors");
  return static_cast<int>(count);
}

void set_key_dump(const std::string& content) {
  dek_ctl_key_dump in{};
  if (content.size() > sizeof(in.content)) {
    give_up("set_key_dump", "the module keeps at most 64 bytes");
  }
  in.present = 1;
  in.len = static_cast<uint32_t>(content.size());
  memcpy(in.content, content.data(), content.size());
  must(DEK_CTL_SET_KEY_DUMP, &in, "set_key_dump");
}

void remove_key_dump() {
  dek_ctl_key_dump in{};
  must(DEK_CTL_SET_KEY_DUMP, &in, "remove_key_dump");
}

// The signature is the interface's; the hook is only looked at.
void on_key_dump_open(
    std::function<void(int fd)>
        hook) {  // NOLINT(performance-unnecessary-value-param)
  if (hook) give_up("on_key_dump_open", kHookReason);
}

void fail_next_errno(int err) {
  if (!injectable_errno(err)) give_up("fail_next_errno", "errno not 1 to 511");
  inject(DEK_INJECT_ERRNO, err, 0, nullptr, "fail_next_errno");
}

// The module returns |result| and leaves errno alone, so the errno the
// caller sees is the one it had: set here, as the last thing before the
// caller's request.
void fail_next_result(int result, int stale_errno) {
  if (negative_errno_range(result)) {
    give_up("fail_next_result", kNegativeResultReason);
  }
  inject(DEK_INJECT_RESULT, result, 0, nullptr, "fail_next_result");
  errno = stale_errno;
}

void succeed_without_avail_next() {
  inject(DEK_INJECT_SKIP_AVAIL, 0, 0, nullptr, "succeed_without_avail_next");
}

void wrap_type_next(int32_t type) {
  inject(DEK_INJECT_WRAP_TYPE, type, 0, nullptr, "wrap_type_next");
}

void answer_next(int result, int err, const std::vector<unsigned char>& bytes) {
  if (result == -1 && !injectable_errno(err)) {
    give_up("answer_next", "errno not 1 to 511");
  }
  if (result != -1 && negative_errno_range(result)) {
    give_up("answer_next", kNegativeResultReason);
  }
  inject(DEK_INJECT_ANSWER, result, err, &bytes, "answer_next");
  if (result > 0 || result < -4095) errno = err;
}

size_t request_count() { return static_cast<size_t>(log_info().total); }

std::vector<Request> requests() {
  const dek_ctl_log_info info = log_info();
  std::vector<Request> out;
  for (uint32_t i = 0; i < info.retained; ++i) {
    dek_ctl_log_entry e{};
    e.index = i;
    // A request cleared meanwhile ends the list.
    if (ctl(DEK_CTL_LOG_ENTRY, &e) != 0) break;
    Request r;
    r.code = e.code;
    // The caller's pointer as the module recorded it, for comparison only.
    r.address =
        reinterpret_cast<const void*>(  // NOLINT(performance-no-int-to-ptr)
            static_cast<uintptr_t>(e.address));
    const uint32_t n = std::min<uint32_t>(e.size, sizeof(e.bytes));
    r.bytes.assign(e.bytes, e.bytes + n);
    out.push_back(std::move(r));
    memset(&e, 0, sizeof(e));
  }
  return out;
}

void clear_requests() { must(DEK_CTL_CLEAR_LOG, nullptr, "clear_requests"); }

size_t dropped_requests() {
  const dek_ctl_log_info info = log_info();
  return info.total > info.retained
             ? static_cast<size_t>(info.total - info.retained)
             : 0;
}

size_t request_log_capacity() { return log_info().capacity; }

void set_request_log_capacity(size_t capacity) {
  if (capacity != request_log_capacity()) {
    give_up("set_request_log_capacity", kLogCapacityReason);
  }
}

const char* unsupported(Feature feature) {
  switch (feature) {
    case Feature::kKeyDumpOpenHook:
      return kHookReason;
    case Feature::kNegativeResultWithStaleErrno:
      return kNegativeResultReason;
    case Feature::kErrnoSetWithResult:
      return kErrnoReason;
    case Feature::kRequestLogCapacity:
      return kLogCapacityReason;
  }
  return "unknown feature";
}

}  // namespace zul_control

namespace zul_kmod {

bool fail_nth(uint32_t kinds, uint32_t nth, int err) {
  dek_ctl_inject in{};
  in.action = DEK_INJECT_ERRNO;
  in.kinds = kinds;
  in.nth = nth;
  in.value = err;
  return ctl(DEK_CTL_INJECT, &in) == 0;
}

bool answer_nth_failure(uint32_t kinds, uint32_t nth, int err) {
  dek_ctl_inject in{};
  in.action = DEK_INJECT_ANSWER;
  in.kinds = kinds;
  in.nth = nth;
  in.value = -1;
  in.err = err;
  return ctl(DEK_CTL_INJECT, &in) == 0;
}

bool fail_next_registration(int err) {
  int32_t value = err;
  return ctl(DEK_CTL_FAIL_REGISTRATION, &value) == 0;
}

int try_reset() { return ctl(DEK_CTL_RESET, nullptr); }

bool provision_persona(int userid, const unsigned char* sym,
                       const _kek keks[4]) {
  dek_ctl_persona in{};
  in.userid = userid;
  in.flags = DEK_PERSONA_PROVISIONED;
  memcpy(in.sym, sym, sizeof(in.sym));
  memcpy(in.keks, keks, sizeof(in.keks));
  const int err = ctl(DEK_CTL_ADD_PERSONA, &in);
  memset(&in, 0, sizeof(in));
  return err == 0;
}

size_t log_capacity() { return log_info().capacity; }

int log_info_into(void* record) {
  static_assert(sizeof(dek_ctl_log_info) == 16, "log info");
  return ctl(DEK_CTL_LOG_INFO, record);
}

namespace {

constexpr char kPersonaPath[] = "/dev/dek_persona";

// One request on a descriptor of /dev/dek_persona opened for it.
int persona_request(unsigned long code, void* arg) {
  const int saved = errno;
  int err = 0;
  const int fd = open(kPersonaPath, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
  } else {
    if (ioctl(fd, code, arg) != 0) err = errno;
    (void)close(fd);
  }
  errno = saved;
  return err;
}

int persona_keys_request(unsigned long code, int userid,
                         const PersonaKeys& keys) {
  static_assert(sizeof(dek_persona_keys) == DEK_PERSONA_KEYS_SIZE, "keys");
  static_assert(sizeof(keys.keks) == sizeof(dek_persona_keys::keks), "keks");
  dek_persona_keys in{};
  in.userid = userid;
  memcpy(in.sym, keys.sym, sizeof(in.sym));
  memcpy(in.keks, keys.keks, sizeof(in.keks));
  const int err = persona_request(code, &in);
  memset(&in, 0, sizeof(in));
  return err;
}

}  // namespace

int persona_add(int userid, const PersonaKeys& keys) {
  return persona_keys_request(DEK_PERSONA_ADD, userid, keys);
}

int persona_lock(int userid) {
  int32_t id = userid;
  return persona_request(DEK_PERSONA_LOCK, &id);
}

int persona_unlock(int userid, const PersonaKeys& keys) {
  return persona_keys_request(DEK_PERSONA_UNLOCK, userid, keys);
}

int persona_remove(int userid) {
  int32_t id = userid;
  return persona_request(DEK_PERSONA_REMOVE, &id);
}

}  // namespace zul_kmod
