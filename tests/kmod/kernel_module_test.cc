// SPDX-License-Identifier: Apache-2.0
// The dek_req kernel module's own checks, run in a virtual machine with the
// module loaded: failures of the nth request of a kind through the library,
// the wrapped-record format against the emulated driver's user-space
// sealing, provisioned keys, the bounded request log, root-only devices,
// answers whose copy back faults, failed registrations of the device, and
// that the module stays loaded while a descriptor is open.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "driver/dek_ioctl.h"
#include "emulator/emulator.h"
#include "emulator/emulator_keys.h"
#include "kernel_control/kernel_control.h"
#include "support/bytes.h"
#include "support/driver_fixture.h"
#include "support/log_capture.h"
#include "zul_crypto.h"

namespace {

using Lines = std::vector<std::string>;
using zul_test::all_zero;
using zul_test::bytes_of;
using zul_test::LogCapture;

constexpr int kUser = 5150;

_key plain_dek(uint32_t len, unsigned char seed) {
  _key k{};
  k.type = DEK_TYPE_PLAIN;
  k.len = len;
  for (uint32_t i = 0; i < len; ++i) {
    k.buf[i] = static_cast<unsigned char>(seed + i * 11);
  }
  return k;
}

class KernelModule : public zul_test::DriverTest {
 protected:
  KernelModule() : DriverTest(kUser) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DriverTest::SetUp());
    ctx_ = new_ZUL_CRYPTO(kUser);
    ASSERT_NE(nullptr, ctx_);
  }
  void TearDown() override {
    free_ZUL_CRYPTO(ctx_);
    DriverTest::TearDown();
  }
  _ZUL_CRYPTO* ctx_ = nullptr;
};

// ---------------------------------------------------------------------------
// The nth request of a kind fails; requests of other kinds and the other
// requests of that kind go through. Every errno the library tells apart, at
// every request.

enum class Step { kGetKek, kEncrypt, kDecrypt, kAvail };

uint32_t kind_of(Step s) {
  switch (s) {
    case Step::kGetKek:
      return zul_kmod::kGetKek;
    case Step::kEncrypt:
      return zul_kmod::kEncrypt;
    case Step::kDecrypt:
      return zul_kmod::kDecrypt;
    case Step::kAvail:
      return zul_kmod::kIsKekAvail;
  }
  return 0;
}

struct NthCase {
  Step kind;
  uint32_t nth;
  int err;
  const char* line;  // the library's one failure line
};

// clang-format off
const NthCase kNthCases[] = {
    {Step::kGetKek, 1, ENOENT, "    Persona does not exist, id 5150"},
    {Step::kGetKek, 2, EACCES, "    Error: ioctl(5150, DEK_GET_KEK error - 13, Permission denied"},
    {Step::kGetKek, 3, EIO, "    Error: ioctl(5150, DEK_GET_KEK error - 5, Input/output error"},
    {Step::kEncrypt, 1, EIO, "    sym-key unavailable, try again"},
    {Step::kEncrypt, 2, ENOENT, "    Persona does not exist, id 5150"},
    {Step::kEncrypt, 3, EINVAL, "    Error: ioctl(5150, DEK_ENCRYPT_DEK error - 22, Invalid argument"},
    {Step::kEncrypt, 2, ENOMEM, "    Error: ioctl(5150, DEK_ENCRYPT_DEK error - 12, Cannot allocate memory"},
    {Step::kDecrypt, 1, EBADMSG, "    Error: ioctl(5150, DEK_DECRYPT_DEK) error - 74, Bad message [retry:1]"},
    {Step::kDecrypt, 3, ENOENT, "    Persona does not exist, id 5150"},
    {Step::kDecrypt, 2, EIO, "    Error: ioctl(5150, DEK_DECRYPT_DEK) error - 5, Input/output error [retry:1]"},
    {Step::kDecrypt, 1, EACCES, "    Error: ioctl(5150, DEK_DECRYPT_DEK) error - 13, Permission denied [retry:1]"},
    {Step::kAvail, 3, ENOENT, "    Persona does not exist, id 5150"},
    {Step::kAvail, 1, EPERM, "    Error: ioctl(5150, DEK_IS_KEK_AVAIL error - 1, Operation not permitted"},
    {Step::kAvail, 2, EIO, "    Error: ioctl(5150, DEK_IS_KEK_AVAIL error - 5, Input/output error"},
};
// clang-format on

TEST_F(KernelModule, NthRequestOfAKindFails) {
  const _key dek = plain_dek(32, 0x31);
  for (const NthCase& c : kNthCases) {
    SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.kind)
                                    << " nth " << c.nth << " errno " << c.err);
    ASSERT_TRUE(zul_kmod::fail_nth(kind_of(c.kind), c.nth, c.err));
    // Three rounds of all four requests: the case's kind reaches its nth
    // request in round nth.
    for (uint32_t round = 1; round <= 3; ++round) {
      SCOPED_TRACE(round);
      _key in = dek, edek{}, out{};
      _kek kek{};
      LogCapture log;
      const int get = zul_drv_get_kek(ctx_->fd, kUser, 15, &kek);
      const int enc = encrypt_dek(ctx_, &in, &edek);
      const _key edek_sent = edek;
      const int dec = decrypt_edek(ctx_, &edek, 0, &out);
      const int avail = is_kek_available(ctx_, 16);
      const bool hit = round == c.nth;
      const bool get_fails = hit && c.kind == Step::kGetKek;
      const bool enc_fails = hit && c.kind == Step::kEncrypt;
      const bool dec_fails = hit && c.kind == Step::kDecrypt;
      const bool avail_fails = hit && c.kind == Step::kAvail;
      EXPECT_EQ(get_fails ? -1 : 0, get);
      EXPECT_EQ(enc_fails ? -1 : 2, enc);
      // A wrap that failed leaves nothing to unwrap: its edek is empty and
      // decrypt_edek refuses it before the driver.
      if (!enc_fails) {
        EXPECT_EQ(dec_fails ? -1 : 0, dec);
        if (!dec_fails) {
          EXPECT_EQ(0, memcmp(out.buf, dek.buf, dek.len));
        }
        EXPECT_EQ(bytes_of(edek_sent), bytes_of(edek));
      }
      EXPECT_EQ(avail_fails ? 0 : 1, avail);
      Lines want;
      if (hit) want.push_back(c.line);
      if (enc_fails) want.push_back("encrypt_dek failed \n");
      if (enc_fails) {
        want.push_back("decryptEDEK err :: invalid edek->len [0]\n");
        want.push_back("decrypt_edek failed \n");
      }
      if (dec_fails) {
        want.push_back("decryptEDEK failed (dek_type:2)\n");
        want.push_back("decrypt_edek failed \n");
      }
      EXPECT_EQ(want, log.texts());
    }
  }
}

// Errno values from 512 up are the kernel's own (ERESTARTSYS restarts the
// request after the injection was used up, ENOIOCTLCMD becomes ENOTTY):
// the module refuses them, as a failure and as an answer.
TEST_F(KernelModule, RefusesInjectionsItCannotMake) {
  const struct {
    bool answer;  // as an injected answer rather than a failure
    uint32_t kinds;
    uint32_t nth;
    int err;
  } cases[] = {
      {false, zul_kmod::kAnyKind, 1, 0},
      {false, zul_kmod::kAnyKind, 1, 512},  // ERESTARTSYS
      {false, zul_kmod::kAnyKind, 1, 515},  // ENOIOCTLCMD
      {false, zul_kmod::kAnyKind, 1, 4095},
      {false, zul_kmod::kAnyKind, 1, 4096},
      {false, zul_kmod::kAnyKind, 1, -5},
      {false, zul_kmod::kAnyKind, 0, EIO},
      {false, 0, 1, EIO},
      {false, 0x20, 1, EIO},
      {true, zul_kmod::kAnyKind, 1, 0},
      {true, zul_kmod::kAnyKind, 1, 512},
      {true, zul_kmod::kAnyKind, 1, 4095},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.answer ? "answer " : "errno ")
                                    << c.kinds << " " << c.nth << " " << c.err);
    EXPECT_FALSE(c.answer ? zul_kmod::answer_nth_failure(c.kinds, c.nth, c.err)
                          : zul_kmod::fail_nth(c.kinds, c.nth, c.err));
  }
  // None of them was left pending.
  _kek kek{};
  EXPECT_EQ(0, zul_drv_get_kek(ctx_->fd, kUser, 15, &kek));

  // The largest injectable errno reaches the caller as it is.
  for (bool answer : {false, true}) {
    SCOPED_TRACE(answer ? "answer" : "errno");
    ASSERT_TRUE(answer
                    ? zul_kmod::answer_nth_failure(zul_kmod::kAnyKind, 1, 511)
                    : zul_kmod::fail_nth(zul_kmod::kAnyKind, 1, 511));
    zul::dek_arg_is_kek_avail rec = {kUser, 13, 0};
    errno = 0;
    EXPECT_EQ(-1, ioctl(ctx_->fd, zul::DEK_IS_KEK_AVAIL, &rec));
    EXPECT_EQ(511, errno);
  }
}

// ---------------------------------------------------------------------------
// The wrapped record is the emulated driver's: AES-256-GCM under the
// persona's key, nonce || ciphertext || tag, associated data persona id and
// type. Checked both ways with the emulator's user-space sealing.

struct ProvisionedKeys {
  unsigned char sym[zul_emulator::keys::kSymKeyLen];
  _kek keks[4];
};

ProvisionedKeys known_keys(unsigned char seed) {
  ProvisionedKeys k{};
  for (size_t i = 0; i < sizeof(k.sym); ++i) {
    k.sym[i] = static_cast<unsigned char>(seed + 3 * i);
  }
  for (uint32_t t = 0; t < 4; ++t) {
    k.keks[t].type = 13 + t;
    k.keks[t].len = 40 + t;
    memset(k.keks[t].buf, static_cast<int>(seed + t), k.keks[t].len);
  }
  return k;
}

void aad_of(int32_t userid, uint32_t type, unsigned char aad[8]) {
  const uint32_t id = static_cast<uint32_t>(userid);
  for (int i = 0; i < 4; ++i) {
    aad[i] = static_cast<unsigned char>(id >> (8 * i));
    aad[4 + i] = static_cast<unsigned char>(type >> (8 * i));
  }
}

TEST_F(KernelModule, WrappedRecordsAreTheEmulatorsFormat) {
  constexpr int kProvisioned = 808;
  const ProvisionedKeys keys = known_keys(0x40);
  ASSERT_TRUE(zul_kmod::provision_persona(kProvisioned, keys.sym, keys.keks));
  for (uint32_t len : {1u, 32u, 64u, zul_control::kMaxWrappableDekLen}) {
    SCOPED_TRACE(len);
    const _key dek = plain_dek(len, static_cast<unsigned char>(len));
    // The module's record opens in user space.
    _key in = dek, edek{};
    ASSERT_EQ(0, zul_drv_encrypt_dek(ctx_->fd, kProvisioned, &in, &edek));
    ASSERT_EQ(2u, edek.type);
    ASSERT_EQ(len + 28, edek.len);
    unsigned char aad[8];
    aad_of(kProvisioned, edek.type, aad);
    std::vector<unsigned char> opened(len);
    ASSERT_TRUE(zul_emulator::keys::unseal(keys.sym, aad, 8, edek.buf, edek.len,
                                           opened.data()));
    EXPECT_EQ(std::vector<unsigned char>(dek.buf, dek.buf + len), opened);

    // A record sealed in user space opens in the module, for any type.
    for (uint32_t type : {2u, 6u, 0xFFFFFFFBu}) {
      SCOPED_TRACE(type);
      _key sealed{};
      sealed.type = type;
      sealed.len = len + 28;
      aad_of(kProvisioned, type, aad);
      ASSERT_TRUE(
          zul_emulator::keys::seal(keys.sym, aad, 8, dek.buf, len, sealed.buf));
      _key out{};
      ASSERT_EQ(0, zul_drv_decrypt_dek(ctx_->fd, kProvisioned, &sealed, &out));
      EXPECT_EQ(type, out.type);
      EXPECT_EQ(len, out.len);
      EXPECT_EQ(0, memcmp(dek.buf, out.buf, len));
      // Sealed for another persona: refused.
      aad_of(kProvisioned + 1, type, aad);
      ASSERT_TRUE(
          zul_emulator::keys::seal(keys.sym, aad, 8, dek.buf, len, sealed.buf));
      LogCapture log;
      EXPECT_EQ(-1, zul_drv_decrypt_dek(ctx_->fd, kProvisioned, &sealed, &out));
    }
  }
  // The provisioned KEKs are handed out as given, the rest of buf zero.
  for (uint32_t t = 0; t < 4; ++t) {
    _kek want{};
    want.type = keys.keks[t].type;
    want.len = keys.keks[t].len;
    memcpy(want.buf, keys.keks[t].buf, want.len);
    EXPECT_EQ(bytes_of(want),
              zul_control::kek_bytes(kProvisioned, static_cast<int>(13 + t)));
  }
}

TEST_F(KernelModule, ProvisioningRefusesBadRecords) {
  struct Case {
    const char* name;
    uint32_t slot;
    uint32_t type;
    uint32_t len;
  } cases[] = {
      {"type out of order", 1, 13, 40},
      {"type 0", 0, 0, 40},
      {"empty", 2, 15, 0},
      {"len 517", 3, 16, 517},
      {"len 0xFFFFFFFF", 0, 13, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProvisionedKeys keys = known_keys(0x10);
    keys.keks[c.slot].type = c.type;
    keys.keks[c.slot].len = c.len;
    EXPECT_FALSE(zul_kmod::provision_persona(900, keys.sym, keys.keks));
    EXPECT_EQ(std::vector<unsigned char>(sizeof(_kek), 0),
              zul_control::kek_bytes(900, 15));
  }
  const ProvisionedKeys keys = known_keys(0x10);
  EXPECT_TRUE(zul_kmod::provision_persona(900, keys.sym, keys.keks));
  EXPECT_FALSE(zul_kmod::provision_persona(900, keys.sym, keys.keks))
      << "exists";
}

// ---------------------------------------------------------------------------
// An answer whose copy back faults part-way (a record that runs from a page
// that takes writes into one that only reads) fails with EFAULT and leaves
// no part of the answer behind: the part that took writes ends zeroed.

// Two pages, the second read-only, for records straddling the boundary.
class ReadOnlyEdge {
 public:
  ReadOnlyEdge() : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = m == MAP_FAILED ? nullptr : static_cast<unsigned char*>(m);
  }
  ~ReadOnlyEdge() {
    if (base_ != nullptr) munmap(base_, 2 * page_);
  }
  ReadOnlyEdge(const ReadOnlyEdge&) = delete;
  ReadOnlyEdge& operator=(const ReadOnlyEdge&) = delete;

  // Copies the |size| bytes at |rec| so that the first |writable| of them
  // end the first page; returns their address, nullptr on failure.
  unsigned char* place(const void* rec, size_t size, size_t writable) {
    if (base_ == nullptr ||
        mprotect(base_ + page_, page_, PROT_READ | PROT_WRITE) != 0) {
      return nullptr;
    }
    unsigned char* at = base_ + page_ - writable;
    memcpy(at, rec, size);
    return mprotect(base_ + page_, page_, PROT_READ) == 0 ? at : nullptr;
  }

 private:
  size_t page_;
  unsigned char* base_ = nullptr;
};

TEST_F(KernelModule, FaultingCopyBackLeavesNoAnswerBehind) {
  constexpr int kProvisioned = 2024;
  const ProvisionedKeys keys = known_keys(0x5C);
  ASSERT_TRUE(zul_kmod::provision_persona(kProvisioned, keys.sym, keys.keks));
  const _key dek = plain_dek(64, 0xA7);
  _key in = dek, edek{};
  ASSERT_EQ(0, zul_drv_encrypt_dek(ctx_->fd, kProvisioned, &in, &edek));

  zul::dek_arg_get_kek get = {kProvisioned, 0, {}};
  zul::dek_arg_crypt_dek enc = {kProvisioned, dek, {}};
  zul::dek_arg_crypt_dek dec = {kProvisioned, {}, edek};
  const struct {
    const char* name;
    unsigned long code;
    const void* rec;
    size_t size;
    int32_t kek_type;  // GET_KEK only
    size_t writable;   // bytes of the record before the read-only page
  } cases[] = {
      // The first 8 bytes of the private scalar would follow type and len.
      {"P-256 private KEK", zul::DEK_GET_KEK, &get, sizeof(get), 16, 24},
      {"DH private KEK", zul::DEK_GET_KEK, &get, sizeof(get), 14, 200},
      {"public KEK", zul::DEK_GET_KEK, &get, sizeof(get), 15, sizeof(get) - 1},
      {"unwrapped DEK", zul::DEK_DECRYPT_DEK, &dec, sizeof(dec), 0, 24},
      {"unwrapped DEK, most of it", zul::DEK_DECRYPT_DEK, &dec, sizeof(dec), 0,
       411},
      {"wrapped DEK", zul::DEK_ENCRYPT_DEK, &enc, sizeof(enc), 0, 500},
  };
  ReadOnlyEdge edge;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    get.kek_type = c.kek_type;
    // The request is answered when the record takes writes.
    std::vector<unsigned char> whole(
        static_cast<const unsigned char*>(c.rec),
        static_cast<const unsigned char*>(c.rec) + c.size);
    ASSERT_EQ(0, ioctl(ctx_->fd, c.code, whole.data()));

    unsigned char* at = edge.place(c.rec, c.size, c.writable);
    ASSERT_NE(nullptr, at);
    errno = 0;
    EXPECT_EQ(-1, ioctl(ctx_->fd, c.code, at));
    EXPECT_EQ(EFAULT, errno);
    EXPECT_TRUE(all_zero(at, c.writable)) << testing::PrintToString(
        std::vector<unsigned char>(at, at + c.writable));
    EXPECT_EQ(0, memcmp(at + c.writable,
                        static_cast<const unsigned char*>(c.rec) + c.writable,
                        c.size - c.writable));
  }
}

// The control device's answers go back the same way: the log information
// (16 bytes) split at every byte across the read-only edge.
TEST_F(KernelModule, FaultingLogInfoLeavesNoAnswerBehind) {
  _key in = plain_dek(32, 0x11), edek{};
  ASSERT_EQ(0, zul_drv_encrypt_dek(ctx_->fd, kUser, &in, &edek));
  unsigned char filler[16];
  memset(filler, 0xAA, sizeof(filler));
  ReadOnlyEdge edge;
  for (size_t writable = 1; writable < sizeof(filler); ++writable) {
    SCOPED_TRACE(writable);
    unsigned char* at = edge.place(filler, sizeof(filler), writable);
    ASSERT_NE(nullptr, at);
    EXPECT_EQ(EFAULT, zul_kmod::log_info_into(at));
    EXPECT_TRUE(all_zero(at, writable)) << testing::PrintToString(
        std::vector<unsigned char>(at, at + writable));
    EXPECT_EQ(
        0, memcmp(at + writable, filler + writable, sizeof(filler) - writable));
  }
  unsigned char whole[16] = {};
  EXPECT_EQ(0, zul_kmod::log_info_into(whole));
  EXPECT_FALSE(all_zero(whole, sizeof(whole)));
}

// ---------------------------------------------------------------------------
// The request log keeps the latest requests; the count goes on.

TEST_F(KernelModule, LogKeepsTheLatestRequests) {
  const size_t capacity = zul_kmod::log_capacity();
  ASSERT_GE(capacity, 16u);
  zul_control::clear_requests();
  const size_t total = capacity + 37;
  for (size_t i = 0; i < total; ++i) {
    zul::dek_arg_is_kek_avail rec = {kUser, static_cast<int32_t>(i), 0};
    ASSERT_EQ(0, ioctl(ctx_->fd, zul::DEK_IS_KEK_AVAIL, &rec));
  }
  EXPECT_EQ(total, zul_control::request_count());
  const std::vector<zul_control::Request> got = zul_control::requests();
  ASSERT_EQ(capacity, got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(12u, got[i].bytes.size());
    int32_t type = 0;
    memcpy(&type, got[i].bytes.data() + 4, 4);
    EXPECT_EQ(static_cast<int32_t>(total - capacity + i), type);
  }
}

// ---------------------------------------------------------------------------
// The kernel log: only the module's own two lines, and no key bytes however
// they could be written out.

std::string kernel_log() {
  const int size = klogctl(10 /* SYSLOG_ACTION_SIZE_BUFFER */, nullptr, 0);
  if (size <= 0) return std::string();
  std::string buf(static_cast<size_t>(size), '\0');
  const int n = klogctl(3 /* SYSLOG_ACTION_READ_ALL */, buf.data(), size);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

// |bytes| as hex, each byte followed by |sep| (but the last), in |upper|
// case or not.
std::string hex_of(const unsigned char* bytes, size_t n, const char* sep,
                   bool upper) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    // Two hex digits and the terminator always fit.
    (void)snprintf(b, sizeof(b), upper ? "%02X" : "%02x", bytes[i]);
    if (i != 0) out += sep;
    out += b;
  }
  return out;
}

TEST_F(KernelModule, KernelLogHoldsNoKeyMaterial) {
  constexpr int kProvisioned = 4711;
  const ProvisionedKeys keys = known_keys(0x9A);
  ASSERT_TRUE(zul_kmod::provision_persona(kProvisioned, keys.sym, keys.keks));
  const _key dek = plain_dek(48, 0xD3);
  _key in = dek, edek{}, out{};
  ASSERT_EQ(0, zul_drv_encrypt_dek(ctx_->fd, kProvisioned, &in, &edek));
  ASSERT_EQ(0, zul_drv_decrypt_dek(ctx_->fd, kProvisioned, &edek, &out));
  edek.buf[3] ^= 1;
  LogCapture quiet;
  EXPECT_EQ(-1, zul_drv_decrypt_dek(ctx_->fd, kProvisioned, &edek, &out));
  _kek kek{};
  zul_control::lock(kProvisioned);
  EXPECT_EQ(-1, zul_drv_get_kek(ctx_->fd, kProvisioned, 16, &kek));
  // Kernel-made keys too.
  ASSERT_EQ(0, zul_drv_get_kek(ctx_->fd, kUser, 15, &kek));

  const std::string log = kernel_log();
  ASSERT_FALSE(log.empty()) << "kernel log unreadable";
  struct Secret {
    const char* name;
    const unsigned char* bytes;
  } secrets[] = {{"symmetric key", keys.sym},
                 {"DEK", dek.buf},
                 {"private KEK", keys.keks[3].buf},
                 {"kernel-made public KEK", kek.buf + 1}};
  for (const Secret& sec : secrets) {
    SCOPED_TRACE(sec.name);
    for (const char* sep : {"", " ", ":", ","}) {
      for (bool upper : {false, true}) {
        const std::string h = hex_of(sec.bytes, 8, sep, upper);
        EXPECT_EQ(std::string::npos, log.find(h)) << h;
      }
    }
    EXPECT_EQ(
        std::string::npos,
        log.find(std::string(reinterpret_cast<const char*>(sec.bytes), 8)));
  }
  // The module's lines: the kernel's notes on loading it, and its own two.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("dek_req: ");
    if (at == std::string::npos) continue;
    const std::string text = line.substr(at + 9);
    EXPECT_TRUE(text == "loaded" || text == "unloaded" ||
                text == "loading out-of-tree module taints kernel." ||
                text.rfind("module verification failed", 0) == 0)
        << line;
  }
}

// ---------------------------------------------------------------------------
// Devices.

// Exit status of a child that drops root and opens |path|: 0 when the open
// failed with EACCES, 1 when it succeeded, 2 otherwise.
int open_as_nobody(const char* path) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    _exit(fd >= 0 ? 1 : errno == EACCES ? 0 : 2);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

TEST_F(KernelModule, DevicesAreRootOnly) {
  for (const char* path :
       {"/dev/dek_req", "/dev/dek_persona", "/dev/dek_ctl"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(0, open_as_nobody(path));
  }
  // The key-dump switch is readable by everyone: the library reads it in
  // any process.
  zul_control::set_key_dump("1\n");
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    _exit(is_key_dump_enabled() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// A reset that cannot bring /dev/dek_req back says so; the next one that
// can, does.
TEST_F(KernelModule, ResetReportsAFailedRegistration) {
  struct stat st;
  for (bool present_before : {false, true}) {
    SCOPED_TRACE(present_before ? "device present" : "device removed");
    zul_control::set_device_present(present_before);
    ASSERT_TRUE(zul_kmod::fail_next_registration(EBUSY));
    if (present_before) {
      // Nothing to register: the failure stays pending for the next one.
      EXPECT_EQ(0, zul_kmod::try_reset());
      zul_control::set_device_present(false);
    }
    EXPECT_EQ(EBUSY, zul_kmod::try_reset());
    EXPECT_NE(0, stat(zul_test::kDriverDevice, &st));
    EXPECT_EQ(0, zul_kmod::try_reset());
    EXPECT_EQ(0, stat(zul_test::kDriverDevice, &st)) << strerror(errno);
  }
  // Only an errno the caller can be given.
  EXPECT_FALSE(zul_kmod::fail_next_registration(512));
  EXPECT_FALSE(zul_kmod::fail_next_registration(-1));
}

TEST_F(KernelModule, StaysLoadedWhileADescriptorIsOpen) {
  errno = 0;
  EXPECT_EQ(-1, syscall(SYS_delete_module, "dek_req", O_NONBLOCK));
  EXPECT_TRUE(errno == EWOULDBLOCK || errno == EBUSY) << strerror(errno);
  // Still serving.
  _key in = plain_dek(32, 9), edek{}, out{};
  EXPECT_GE(encrypt_dek(ctx_, &in, &edek), 0);
  EXPECT_EQ(0, decrypt_edek(ctx_, &edek, 0, &out));
}

}  // namespace
