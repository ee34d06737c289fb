// SPDX-License-Identifier: Apache-2.0
// The four key-driver requests against the emulated driver: results, the
// bytes each request sends, copy-back, failure lines, wiping of the request
// record and the absence of heap use.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "driver/dek_ioctl.h"
#include "emulator/emulator.h"
#include "support/bytes.h"
#include "support/driver_fixture.h"
#include "support/log_capture.h"
#include "zul_crypto.h"

// ---------------------------------------------------------------------------
// Allocation counting for this test binary: every heap entry point counts
// and forwards to glibc's allocator. Left out under sanitizers, which bring
// their own allocator.

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(thread_sanitizer)
#define ZUL_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZUL_TEST_SANITIZED 1
#endif

#if !defined(ZUL_TEST_SANITIZED) && defined(__GLIBC__)
#define ZUL_TEST_COUNTS_ALLOCATIONS 1

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) { __libc_free(p); }
}  // extern "C"
#endif

namespace {

using zul_test::LogCapture;

constexpr int kUser = 4242;
constexpr int kNoSuchUser = 77;

constexpr unsigned long kGetKekCode = 0x40047709UL;
constexpr unsigned long kEncryptCode = 0x40047702UL;
constexpr unsigned long kDecryptCode = 0x80047703UL;
constexpr unsigned long kAvailCode = 0x4004770BUL;

using zul_test::bytes_of;

int32_t le32(const std::vector<unsigned char>& b, size_t at) {
  return static_cast<int32_t>(static_cast<uint32_t>(b[at]) |
                              static_cast<uint32_t>(b[at + 1]) << 8 |
                              static_cast<uint32_t>(b[at + 2]) << 16 |
                              static_cast<uint32_t>(b[at + 3]) << 24);
}

std::vector<unsigned char> slice(const std::vector<unsigned char>& b, size_t at,
                                 size_t n) {
  if (at > b.size() || n > b.size() - at) {
    ADD_FAILURE() << "slice of " << n << " bytes at " << at << " beyond "
                  << b.size();
    return {};
  }
  return std::vector<unsigned char>(b.data() + at, b.data() + at + n);
}

// Records the caller passes in, each with a recognisable pattern.
struct Records {
  _kek kek;
  _key dek;
  _key edek;

  Records() {
    memset(&kek, 0xC1, sizeof(kek));
    memset(&dek, 0, sizeof(dek));
    dek.type = DEK_TYPE_PLAIN;
    dek.len = 32;
    for (unsigned i = 0; i < DEK_MAXLEN; ++i) {
      dek.buf[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    memset(&edek, 0xE5, sizeof(edek));
  }
};

// One driver request as the tests drive it.
struct RequestKind {
  const char* name;
  unsigned long code;
  size_t record_size;
  int failure_result;
  int kek_type;
  // Runs the request on |fd| with |r|.
  int (*run)(int fd, int userid, Records& r, int kek_type);
};

int run_get_kek(int fd, int userid, Records& r, int kek_type) {
  return zul_drv_get_kek(fd, userid, kek_type, &r.kek);
}
int run_encrypt(int fd, int userid, Records& r, int) {
  return zul_drv_encrypt_dek(fd, userid, &r.dek, &r.edek);
}
int run_decrypt(int fd, int userid, Records& r, int) {
  return zul_drv_decrypt_dek(fd, userid, &r.edek, &r.dek);
}
int run_avail(int fd, int userid, Records&, int kek_type) {
  return zul_drv_is_kek_avail(fd, userid, kek_type);
}

const RequestKind kGetKek = {
    "get_kek",  kGetKekCode, 532, -1, static_cast<int>(KEK_TYPE_ECDH256_PUB),
    run_get_kek};
const RequestKind kEncrypt = {"encrypt_dek", kEncryptCode, 820, -1, 0,
                              run_encrypt};
const RequestKind kDecrypt = {"decrypt_dek", kDecryptCode, 820, -1, 0,
                              run_decrypt};
const RequestKind kAvail = {
    "is_kek_avail", kAvailCode, 12, 0, static_cast<int>(KEK_TYPE_DH_PUB),
    run_avail};
const RequestKind* const kAllKinds[] = {&kGetKek, &kEncrypt, &kDecrypt,
                                        &kAvail};

class DriverRequests : public zul_test::DeviceTest {
 protected:
  DriverRequests() : DeviceTest(kUser) {}

  // Runs |kind| once the driver is armed by |arm| to fail it: the request
  // must fail with exactly |line| logged, every record left as it was.
  template <typename Arm>
  void expect_refused(const RequestKind* kind, const _key& edek_in,
                      const std::string& line, Arm arm) {
    Records r;
    r.edek = edek_in;
    const Records before = r;
    LogCapture log;
    arm();
    EXPECT_EQ(kind->failure_result, kind->run(fd_, kUser, r, kind->kek_type));
    EXPECT_EQ(std::vector<std::string>{line}, log.texts());
    EXPECT_EQ(bytes_of(before.kek), bytes_of(r.kek));
    EXPECT_EQ(bytes_of(before.dek), bytes_of(r.dek));
    EXPECT_EQ(bytes_of(before.edek), bytes_of(r.edek));
  }
};

TEST_F(DriverRequests, NegativeDescriptorDoesNothing) {
  for (const RequestKind* kind : kAllKinds) {
    for (int fd : {-1, -2, INT_MIN}) {
      SCOPED_TRACE(std::string(kind->name) + " fd " + std::to_string(fd));
      LogCapture log;
      Records r;
      const Records before = r;
      EXPECT_EQ(-1, kind->run(fd, kUser, r, kind->kek_type));
      EXPECT_EQ(0u, zul_control::request_count());
      EXPECT_TRUE(log.texts().empty());
      EXPECT_EQ(bytes_of(before.kek), bytes_of(r.kek));
      EXPECT_EQ(bytes_of(before.dek), bytes_of(r.dek));
      EXPECT_EQ(bytes_of(before.edek), bytes_of(r.edek));
    }
  }
}

TEST_F(DriverRequests, EachRequestSendsOneRecordWithItsInFields) {
  Records seed;
  const _key edek_in = wrapped(seed.dek);
  for (const RequestKind* kind : kAllKinds) {
    SCOPED_TRACE(kind->name);
    zul_control::clear_requests();
    Records r;
    r.edek = edek_in;
    const Records before = r;
    kind->run(fd_, kUser, r, kind->kek_type);
    const std::vector<zul_control::Request> sent = zul_control::requests();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(kind->code, sent[0].code);
    EXPECT_NE(nullptr, sent[0].address);
    ASSERT_EQ(kind->record_size, sent[0].bytes.size());
    const std::vector<unsigned char>& b = sent[0].bytes;
    EXPECT_EQ(kUser, le32(b, 0));
    if (kind == &kGetKek || kind == &kAvail) {
      EXPECT_EQ(kind->kek_type, le32(b, 4));
    }
    if (kind == &kAvail) {
      EXPECT_EQ(0, le32(b, 8));
    }
    if (kind == &kEncrypt) {
      EXPECT_EQ(bytes_of(before.dek), slice(b, 4, 408));
    }
    if (kind == &kDecrypt) {
      EXPECT_EQ(bytes_of(before.edek), slice(b, 412, 408));
    }
  }
}

TEST_F(DriverRequests, GetKekHandsOutTheDriversRecord) {
  for (uint32_t type : {KEK_TYPE_DH_PUB, KEK_TYPE_DH_PRIV, KEK_TYPE_ECDH256_PUB,
                        KEK_TYPE_ECDH256_PRIV}) {
    SCOPED_TRACE(type);
    LogCapture log;
    _kek kek;
    memset(&kek, 0x5A, sizeof(kek));
    EXPECT_EQ(0, zul_drv_get_kek(fd_, kUser, static_cast<int>(type), &kek));
    EXPECT_EQ(zul_control::kek_bytes(kUser, static_cast<int>(type)),
              bytes_of(kek));
    EXPECT_TRUE(log.texts().empty());
  }
}

TEST_F(DriverRequests, WrapAndUnwrapRoundTrip) {
  for (uint32_t len : {1u, 32u, zul_control::kMaxWrappableDekLen}) {
    SCOPED_TRACE(len);
    LogCapture log;
    Records r;
    r.dek.len = len;
    const _key plain = r.dek;
    ASSERT_EQ(0, zul_drv_encrypt_dek(fd_, kUser, &r.dek, &r.edek));
    EXPECT_NE(bytes_of(plain), bytes_of(r.edek));
    const _key wrapped_rec = r.edek;
    memset(&r.dek, 0x99, sizeof(r.dek));
    ASSERT_EQ(0, zul_drv_decrypt_dek(fd_, kUser, &r.edek, &r.dek));
    EXPECT_EQ(plain.len, r.dek.len);
    EXPECT_EQ(0, memcmp(plain.buf, r.dek.buf, len));
    EXPECT_EQ(bytes_of(wrapped_rec), bytes_of(r.edek));
    EXPECT_TRUE(log.texts().empty());
  }
}

// With one record passed as both arguments, the later copy wins: the edek
// field is copied back after the dek field.
TEST_F(DriverRequests, CopyBackWritesDekThenEdek) {
  Records r;
  const _key plain = r.dek;

  _key both = plain;
  ASSERT_EQ(0, zul_drv_encrypt_dek(fd_, kUser, &both, &both));
  EXPECT_NE(bytes_of(plain), bytes_of(both));  // the wrapped record won
  _key unwrapped;
  _key wrapped_rec = both;
  ASSERT_EQ(0, zul_drv_decrypt_dek(fd_, kUser, &wrapped_rec, &unwrapped));
  EXPECT_EQ(plain.len, unwrapped.len);
  EXPECT_EQ(0, memcmp(plain.buf, unwrapped.buf, plain.len));

  _key both2 = both;
  ASSERT_EQ(0, zul_drv_decrypt_dek(fd_, kUser, &both2, &both2));
  EXPECT_EQ(bytes_of(both), bytes_of(both2));  // the edek field won
}

TEST_F(DriverRequests, IsKekAvailPassesTheAnswerOn) {
  LogCapture log;
  EXPECT_NE(0, zul_drv_is_kek_avail(fd_, kUser,
                                    static_cast<int>(KEK_TYPE_ECDH256_PRIV)));
  zul_control::lock(kUser);
  EXPECT_EQ(0, zul_drv_is_kek_avail(fd_, kUser,
                                    static_cast<int>(KEK_TYPE_ECDH256_PRIV)));
  EXPECT_TRUE(log.texts().empty());
}

TEST_F(DriverRequests, SuccessWithoutAvailAnswersZero) {
  LogCapture log;
  zul_control::succeed_without_avail_next();
  EXPECT_EQ(0, zul_drv_is_kek_avail(fd_, kUser,
                                    static_cast<int>(KEK_TYPE_ECDH256_PUB)));
  EXPECT_EQ(1u, zul_control::request_count());
  EXPECT_TRUE(log.texts().empty());
}

struct FailureCase {
  const RequestKind* kind;
  int err;
  const char* line;
};

// Injected failures: every request, by errno.
const FailureCase kFailureCases[] = {
    {&kGetKek, ENOENT, "    Persona does not exist, id 4242"},
    {&kGetKek, EIO,
     "    Error: ioctl(4242, DEK_GET_KEK error - 5, Input/output error"},
    {&kGetKek, EACCES,
     "    Error: ioctl(4242, DEK_GET_KEK error - 13, Permission denied"},
    {&kEncrypt, ENOENT, "    Persona does not exist, id 4242"},
    {&kEncrypt, EIO, "    sym-key unavailable, try again"},
    {&kEncrypt, EINVAL,
     "    Error: ioctl(4242, DEK_ENCRYPT_DEK error - 22, Invalid argument"},
    {&kDecrypt, ENOENT, "    Persona does not exist, id 4242"},
    {&kDecrypt, EIO,
     "    Error: ioctl(4242, DEK_DECRYPT_DEK) error - 5, Input/output error "
     "[retry:1]"},
    {&kDecrypt, EBADMSG,
     "    Error: ioctl(4242, DEK_DECRYPT_DEK) error - 74, Bad message "
     "[retry:1]"},
    {&kAvail, ENOENT, "    Persona does not exist, id 4242"},
    {&kAvail, EIO,
     "    Error: ioctl(4242, DEK_IS_KEK_AVAIL error - 5, Input/output error"},
    {&kAvail, EPERM,
     "    Error: ioctl(4242, DEK_IS_KEK_AVAIL error - 1, Operation not "
     "permitted"},
};

TEST_F(DriverRequests, FailureLogsOneLineAndWritesNothing) {
  Records seed;
  const _key edek_in = wrapped(seed.dek);
  for (const FailureCase& c : kFailureCases) {
    SCOPED_TRACE(std::string(c.kind->name) + " errno " + std::to_string(c.err));
    zul_control::clear_requests();
    Records r;
    r.edek = edek_in;
    const Records before = r;
    LogCapture log;
    zul_control::fail_next_errno(c.err);
    EXPECT_EQ(c.kind->failure_result,
              c.kind->run(fd_, kUser, r, c.kind->kek_type));
    EXPECT_EQ(1u, zul_control::request_count());
    EXPECT_EQ(std::vector<std::string>{c.line}, log.texts());
    for (const zul_test::LogLine& l : log.lines()) {
      EXPECT_EQ(4, l.priority);
      EXPECT_EQ("ZUL.CRYPTO", l.tag);
    }
    EXPECT_EQ(bytes_of(before.kek), bytes_of(r.kek));
    EXPECT_EQ(bytes_of(before.dek), bytes_of(r.dek));
    EXPECT_EQ(bytes_of(before.edek), bytes_of(r.edek));
  }
}

// The line names the userid the driver left in the request record, not the
// one the caller passed: here the failing driver answers with another.
TEST_F(DriverRequests, FailureLineNamesTheAnsweredUserid) {
  const std::vector<unsigned char> answered_id = {0x69, 0x7A, 0, 0};  // 31337
  const FailureCase cases[] = {
      {&kGetKek, EIO,
       "    Error: ioctl(31337, DEK_GET_KEK error - 5, Input/output error"},
      {&kEncrypt, EINVAL,
       "    Error: ioctl(31337, DEK_ENCRYPT_DEK error - 22, Invalid argument"},
      {&kDecrypt, EIO,
       "    Error: ioctl(31337, DEK_DECRYPT_DEK) error - 5, Input/output "
       "error [retry:1]"},
      {&kAvail, ENOENT, "    Persona does not exist, id 31337"},
  };
  Records seed;
  const _key edek_in = wrapped(seed.dek);
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.kind->name);
    expect_refused(c.kind, edek_in, c.line,
                   [&] { zul_control::answer_next(-1, c.err, answered_id); });
  }
}

// Failures the emulated driver produces by itself.
TEST_F(DriverRequests, DriverStateFailures) {
  struct Case {
    const RequestKind* kind;
    int userid;
    bool locked;
    int kek_type;
    const char* line;
  };
  const Case cases[] = {
      {&kGetKek, kNoSuchUser, false, 15, "    Persona does not exist, id 77"},
      {&kEncrypt, kNoSuchUser, false, 0, "    Persona does not exist, id 77"},
      {&kEncrypt, kUser, true, 0, "    sym-key unavailable, try again"},
      {&kDecrypt, kUser, true, 0,
       "    Error: ioctl(4242, DEK_DECRYPT_DEK) error - 13, Permission denied "
       "[retry:1]"},
      {&kGetKek, kUser, true, 16,
       "    Error: ioctl(4242, DEK_GET_KEK error - 13, Permission denied"},
      {&kAvail, kNoSuchUser, false, 15, "    Persona does not exist, id 77"},
  };
  Records seed;
  const _key edek_in = wrapped(seed.dek);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind->name) + " user " +
                 std::to_string(c.userid));
    if (c.locked) zul_control::lock(kUser);
    Records r;
    r.edek = edek_in;
    const Records before = r;
    LogCapture log;
    EXPECT_EQ(c.kind->failure_result,
              c.kind->run(fd_, c.userid, r, c.kek_type));
    EXPECT_EQ(std::vector<std::string>{c.line}, log.texts());
    EXPECT_EQ(bytes_of(before.kek), bytes_of(r.kek));
    EXPECT_EQ(bytes_of(before.dek), bytes_of(r.dek));
    EXPECT_EQ(bytes_of(before.edek), bytes_of(r.edek));
    zul_control::unlock(kUser);
  }
}

// A non-zero ioctl result is a failure whatever errno holds; the line is
// chosen by that (stale) errno.
struct StaleErrnoCase {
  const RequestKind* kind;
  int result;
  int stale_errno;
  const char* line;
};

const StaleErrnoCase kPositiveResultCases[] = {
    {&kGetKek, 1, EACCES,
     "    Error: ioctl(4242, DEK_GET_KEK error - 13, Permission denied"},
    {&kEncrypt, 1, EIO, "    sym-key unavailable, try again"},
    {&kEncrypt, 7, ENOENT, "    Persona does not exist, id 4242"},
    {&kDecrypt, INT_MAX, EAGAIN,
     "    Error: ioctl(4242, DEK_DECRYPT_DEK) error - 11, Resource "
     "temporarily unavailable [retry:1]"},
    {&kAvail, 1, EACCES,
     "    Error: ioctl(4242, DEK_IS_KEK_AVAIL error - 13, Permission denied"},
};

// A negative result that is no errno value of its own.
const StaleErrnoCase kNegativeResultCases[] = {
    {&kDecrypt, -5, EACCES,
     "    Error: ioctl(4242, DEK_DECRYPT_DEK) error - 13, Permission denied "
     "[retry:1]"},
};

class StaleErrno : public DriverRequests {
 protected:
  template <size_t N>
  void check(const StaleErrnoCase (&cases)[N]) {
    Records seed;
    const _key edek_in = wrapped(seed.dek);
    for (const StaleErrnoCase& c : cases) {
      SCOPED_TRACE(std::string(c.kind->name) + " result " +
                   std::to_string(c.result));
      expect_refused(c.kind, edek_in, c.line, [&] {
        zul_control::fail_next_result(c.result, c.stale_errno);
      });
    }
  }
};

TEST_F(StaleErrno, PositiveResultFails) { check(kPositiveResultCases); }

TEST_F(StaleErrno, NegativeResultFails) {
  if (const char* why = zul_control::unsupported(
          zul_control::Feature::kNegativeResultWithStaleErrno)) {
    GTEST_SKIP() << why;
  }
  check(kNegativeResultCases);
}

// ---------------------------------------------------------------------------
// Wiping. The request record lives in the callee's frame; the probe reads it
// at the address the driver saw, straight after the call returns, before any
// other call can reuse that stack.

#if defined(__clang__) || defined(__GNUC__)
#define ZUL_NO_ASAN __attribute__((no_sanitize_address))
#else
#define ZUL_NO_ASAN
#endif

// Under valgrind (ZUL_UNDER_VALGRIND set) the frame below the stack pointer
// is off limits and the probe cannot read it; the plain and sanitizer runs
// check the wipe.
bool probe_unavailable() { return getenv("ZUL_UNDER_VALGRIND") != nullptr; }

// The learning call and the probing call of call_then_probe must run in one
// and the same frame. GCC, given noinline alone, still makes a copy of the
// function specialised for each call site (at -O3, and one for the first
// call's null |at|), whose frame sits at another depth; noipa forbids that.
#if defined(__clang__)
#define ZUL_ONE_FRAME __attribute__((noinline))
#else
#define ZUL_ONE_FRAME __attribute__((noipa))
#endif

// Calls |fn|, then (when |at| is set) copies |n| bytes at |at| into |out|
// with plain volatile loads and no intervening call.
template <typename Fn>
ZUL_ONE_FRAME ZUL_NO_ASAN int call_then_probe(const Fn& fn, const void* at,
                                              unsigned char* out, size_t n) {
  const int result = fn();
  if (at != nullptr) {
    const volatile unsigned char* src =
        static_cast<const volatile unsigned char*>(at);
    for (size_t i = 0; i < n; ++i) out[i] = src[i];
  }
  return result;
}

// Runs |fn| once to learn where its request record lives, then again with
// the probe. Returns the bytes found there after the second call.
template <typename Fn>
std::vector<unsigned char> record_after_call(const Fn& fn, size_t size,
                                             const std::function<void()>& arm,
                                             int* result) {
  std::vector<unsigned char> seen(size, 0xEE);
  zul_control::clear_requests();
  arm();
  call_then_probe(fn, nullptr, nullptr, 0);
  std::vector<zul_control::Request> first = zul_control::requests();
  EXPECT_EQ(1u, first.size());
  if (first.size() != 1) return seen;
  const void* at = first[0].address;
  zul_control::clear_requests();
  arm();
  *result = call_then_probe(fn, at, seen.data(), size);
  std::vector<zul_control::Request> second = zul_control::requests();
  EXPECT_EQ(1u, second.size());
  if (second.size() == 1) {
    EXPECT_EQ(at, second[0].address) << "record moved between calls";
  }
  return seen;
}

TEST_F(DriverRequests, RequestRecordIsWipedAfterSuccessAndFailure) {
  if (probe_unavailable()) GTEST_SKIP() << "no stack probe under valgrind";
  Records seed;
  const _key edek_in = wrapped(seed.dek);
  Records r;
  const auto get_kek = [&] {
    return zul_drv_get_kek(fd_, kUser, static_cast<int>(KEK_TYPE_DH_PRIV),
                           &r.kek);
  };
  const auto encrypt = [&] {
    _key dek = seed.dek;
    return zul_drv_encrypt_dek(fd_, kUser, &dek, &r.edek);
  };
  const auto decrypt = [&] {
    _key edek = edek_in;
    return zul_drv_decrypt_dek(fd_, kUser, &edek, &r.dek);
  };
  const std::vector<unsigned char> zeros532(532, 0), zeros820(820, 0);
  LogCapture log;
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failure" : "success");
    const std::function<void()> arm = [fail] {
      if (fail) zul_control::fail_next_errno(EACCES);
    };
    const int want = fail ? -1 : 0;
    int result = 99;
    EXPECT_EQ(zeros532, record_after_call(get_kek, 532, arm, &result));
    EXPECT_EQ(want, result);
    result = 99;
    EXPECT_EQ(zeros820, record_after_call(encrypt, 820, arm, &result));
    EXPECT_EQ(want, result);
    result = 99;
    EXPECT_EQ(zeros820, record_after_call(decrypt, 820, arm, &result));
    EXPECT_EQ(want, result);
  }
}

// Control for the probe: the availability record holds no key material and
// is left as it was, so the probe must find its in fields there.
TEST_F(DriverRequests, ProbeSeesAnUnwipedRecord) {
  if (probe_unavailable()) GTEST_SKIP() << "no stack probe under valgrind";
  const auto avail = [&] {
    return zul_drv_is_kek_avail(fd_, kUser,
                                static_cast<int>(KEK_TYPE_ECDH256_PUB));
  };
  int result = 99;
  const std::vector<unsigned char> seen = record_after_call(
      avail, 12, [] {}, &result);
  EXPECT_EQ(kUser, le32(seen, 0));
  EXPECT_EQ(static_cast<int>(KEK_TYPE_ECDH256_PUB), le32(seen, 4));
}

// ---------------------------------------------------------------------------
// Heap use. The emulated driver allocates while it records a request, so
// each request is measured against the same ioctl issued directly.

#if defined(ZUL_TEST_COUNTS_ALLOCATIONS)
long allocations_during(const std::function<void()>& fn) {
  zul_control::clear_requests();
  const long before = g_allocations.load();
  fn();
  return g_allocations.load() - before;
}

TEST_F(DriverRequests, RequestsUseNoHeap) {
  Records seed;
  const _key edek_in = wrapped(seed.dek);
  struct Case {
    const char* name;
    std::function<void()> direct;
    std::function<void()> request;
  };
  const Case cases[] = {
      {"get_kek",
       [&] {
         zul::dek_arg_get_kek rec = {};
         rec.userid = kUser;
         rec.kek_type = 16;
         ASSERT_EQ(0, ioctl(fd_, kGetKekCode, &rec));
       },
       [&] {
         _kek kek;
         ASSERT_EQ(0, zul_drv_get_kek(fd_, kUser, 16, &kek));
       }},
      {"encrypt_dek",
       [&] {
         zul::dek_arg_crypt_dek rec = {};
         rec.userid = kUser;
         rec.dek = seed.dek;
         ASSERT_EQ(0, ioctl(fd_, kEncryptCode, &rec));
       },
       [&] {
         _key dek = seed.dek, edek;
         ASSERT_EQ(0, zul_drv_encrypt_dek(fd_, kUser, &dek, &edek));
       }},
      {"decrypt_dek",
       [&] {
         zul::dek_arg_crypt_dek rec = {};
         rec.userid = kUser;
         rec.edek = edek_in;
         ASSERT_EQ(0, ioctl(fd_, kDecryptCode, &rec));
       },
       [&] {
         _key dek, edek = edek_in;
         ASSERT_EQ(0, zul_drv_decrypt_dek(fd_, kUser, &edek, &dek));
       }},
      {"is_kek_avail",
       [&] {
         zul::dek_arg_is_kek_avail rec = {kUser, 15, 0};
         ASSERT_EQ(0, ioctl(fd_, kAvailCode, &rec));
       },
       [&] { zul_drv_is_kek_avail(fd_, kUser, 15); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Warm up both paths first: one-time allocations are not per request.
    allocations_during(c.direct);
    allocations_during(c.request);
    const long direct = allocations_during(c.direct);
    EXPECT_EQ(direct, allocations_during(c.request));
  }
  EXPECT_EQ(0, allocations_during([&] {
              _key dek = seed.dek, edek;
              zul_drv_encrypt_dek(-1, kUser, &dek, &edek);
              zul_drv_decrypt_dek(-1, kUser, &edek, &dek);
              _kek kek;
              zul_drv_get_kek(-1, kUser, 15, &kek);
              zul_drv_is_kek_avail(-1, kUser, 15);
            }));
}
#endif

}  // namespace
