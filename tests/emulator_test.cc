// SPDX-License-Identifier: Apache-2.0
// The emulated key driver on its own: the device protocol through raw
// ioctls, its refusals, authenticated wrapping, the KEK pairs it hands out,
// descriptors, injections, recording, the key-dump file and pass-through of
// everything else to libc.

#include "emulator/emulator.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/backend.h"
#include "driver/dek_ioctl.h"
#include "support/bytes.h"
#include "support/driver_fixture.h"
#include "zul_crypto.h"

// glibc's fortified entry points, declared by its headers only in fortified
// builds.
extern "C" {
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);
}

extern char** environ;

namespace {

using zul::dek_arg_crypt_dek;
using zul::dek_arg_get_kek;
using zul::dek_arg_is_kek_avail;

constexpr int kUser = 7;
constexpr char kKeyDump[] = "/sys/class/misc/dek_log/key_dump";

// RFC 3526 group 14, written out independently of the driver's copy.
constexpr char kGroup14Prime[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct Outcome {
  int rc;
  int err;  // errno when rc is not 0
};

Outcome request(int fd, unsigned long code, void* rec) {
  errno = 0;
  const int rc = ioctl(fd, code, rec);
  return {rc, rc == 0 ? 0 : errno};
}

using zul_test::bytes_of;
using zul_test::kDriverDevice;

std::vector<unsigned char> pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = static_cast<unsigned char>(i * 31 + size_t{seed} * 17 + 5);
  }
  return v;
}

using zul_test::all_zero;

dek_arg_crypt_dek wrap_request(int userid,
                               const std::vector<unsigned char>& dek) {
  dek_arg_crypt_dek r;
  memset(&r, 0xA5, sizeof(r));
  r.userid = userid;
  r.dek.type = DEK_TYPE_PLAIN;
  r.dek.len = static_cast<uint32_t>(dek.size());
  memcpy(r.dek.buf, dek.data(), dek.size());
  return r;
}

dek_arg_crypt_dek unwrap_request(int userid, const _key& edek) {
  dek_arg_crypt_dek r;
  memset(&r, 0x5A, sizeof(r));
  r.userid = userid;
  r.edek = edek;
  return r;
}

class EmulatorTest : public zul_test::DeviceTest {
 protected:
  EmulatorTest() : DeviceTest(kUser) {}

  // Wraps |dek| for |userid|; the wrapped record, or a zero one on failure.
  _key wrap(int userid, const std::vector<unsigned char>& dek) {
    dek_arg_crypt_dek r = wrap_request(userid, dek);
    const Outcome o = request(fd_, zul::DEK_ENCRYPT_DEK, &r);
    EXPECT_EQ(0, o.rc) << strerror(o.err);
    if (o.rc != 0) memset(&r.edek, 0, sizeof(r.edek));
    return r.edek;
  }

  // Sends |r| as |code|: the driver refuses it with EINVAL and leaves it as
  // it was sent.
  void expect_invalid_and_left(unsigned long code, dek_arg_crypt_dek r) {
    const dek_arg_crypt_dek sent = r;
    const Outcome o = request(fd_, code, &r);
    EXPECT_EQ(-1, o.rc);
    EXPECT_EQ(EINVAL, o.err);
    EXPECT_EQ(bytes_of(sent), bytes_of(r));
  }
};

TEST_F(EmulatorTest, WrapsAndUnwrapsEveryFittingLength) {
  for (size_t n : {size_t{1}, size_t{16}, size_t{32}, size_t{48}, size_t{200},
                   size_t{zul_control::kMaxWrappableDekLen}}) {
    SCOPED_TRACE(n);
    const std::vector<unsigned char> dek = pattern(n, static_cast<unsigned>(n));
    dek_arg_crypt_dek w = wrap_request(kUser, dek);
    const dek_arg_crypt_dek sent = w;
    ASSERT_EQ(0, request(fd_, zul::DEK_ENCRYPT_DEK, &w).rc);
    EXPECT_EQ(w.userid, kUser);
    EXPECT_EQ(0, memcmp(&w.dek, &sent.dek, sizeof(_key))) << "dek came back";
    EXPECT_EQ(static_cast<uint32_t>(zul_control::kWrappedDekType), w.edek.type);
    ASSERT_EQ(n + zul_control::kWrapOverhead, w.edek.len);
    EXPECT_TRUE(all_zero(w.edek.buf + w.edek.len, DEK_MAXLEN - w.edek.len));
    if (n >= 16) {
      EXPECT_NE(0, memcmp(w.edek.buf + 12, dek.data(), n)) << "not encrypted";
    }

    dek_arg_crypt_dek u = unwrap_request(kUser, w.edek);
    ASSERT_EQ(0, request(fd_, zul::DEK_DECRYPT_DEK, &u).rc);
    EXPECT_EQ(0, memcmp(&u.edek, &w.edek, sizeof(_key))) << "edek came back";
    ASSERT_EQ(n, u.dek.len);
    EXPECT_EQ(0, memcmp(u.dek.buf, dek.data(), n));
    EXPECT_TRUE(all_zero(u.dek.buf + n, DEK_MAXLEN - n));
    EXPECT_EQ(w.edek.type, u.dek.type);
  }
  // A fresh nonce every time: the same DEK never wraps to the same record.
  const std::vector<unsigned char> dek = pattern(32, 1);
  const _key a = wrap(kUser, dek);
  const _key b = wrap(kUser, dek);
  EXPECT_NE(0, memcmp(a.buf, b.buf, a.len));
}

TEST_F(EmulatorTest, RefusesLengthsItCannotServeAndLeavesTheRecord) {
  for (uint32_t len : {0u, zul_control::kMaxWrappableDekLen + 1, DEK_MAXLEN,
                       DEK_MAXLEN + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(testing::Message() << "dek.len " << len);
    dek_arg_crypt_dek r = wrap_request(kUser, pattern(DEK_MAXLEN, 2));
    r.dek.len = len;
    expect_invalid_and_left(zul::DEK_ENCRYPT_DEK, r);
  }
  const _key edek = wrap(kUser, pattern(32, 3));
  for (uint32_t len :
       {0u, zul_control::kWrapOverhead, DEK_MAXLEN + 1, 500u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(testing::Message() << "edek.len " << len);
    dek_arg_crypt_dek r = unwrap_request(kUser, edek);
    r.edek.len = len;
    expect_invalid_and_left(zul::DEK_DECRYPT_DEK, r);
  }
}

TEST_F(EmulatorTest, UnknownPersonaAndUnknownCodes) {
  const _key edek = wrap(kUser, pattern(32, 4));
  dek_arg_get_kek get;
  memset(&get, 0x11, sizeof(get));
  get.userid = kUser + 1;
  get.kek_type = KEK_TYPE_ECDH256_PUB;
  dek_arg_crypt_dek enc = wrap_request(kUser + 1, pattern(32, 4));
  dek_arg_crypt_dek dec = unwrap_request(kUser + 1, edek);
  dek_arg_is_kek_avail avail = {kUser + 1, KEK_TYPE_DH_PUB, 0};
  struct Case {
    const char* name;
    unsigned long code;
    void* rec;
    size_t size;
    int err;
  } cases[] = {
      {"get_kek", zul::DEK_GET_KEK, &get, sizeof(get), ENOENT},
      {"encrypt", zul::DEK_ENCRYPT_DEK, &enc, sizeof(enc), ENOENT},
      {"decrypt", zul::DEK_DECRYPT_DEK, &dec, sizeof(dec), ENOENT},
      {"avail", zul::DEK_IS_KEK_AVAIL, &avail, sizeof(avail), ENOENT},
      // Same numbers with another size field, direction or type letter.
      {"size 820", 0x43347702UL, &enc, sizeof(enc), ENOTTY},
      {"_IOWR", 0xC0047703UL, &dec, sizeof(dec), ENOTTY},
      {"letter", 0x40047809UL, &get, sizeof(get), ENOTTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<unsigned char> before(
        static_cast<unsigned char*>(c.rec),
        static_cast<unsigned char*>(c.rec) + c.size);
    const Outcome o = request(fd_, c.code, c.rec);
    EXPECT_EQ(-1, o.rc);
    EXPECT_EQ(c.err, o.err);
    EXPECT_EQ(0, memcmp(before.data(), c.rec, c.size)) << "record written";
  }
  EXPECT_EQ(EFAULT, request(fd_, zul::DEK_GET_KEK, nullptr).err);
}

TEST_F(EmulatorTest, LockedPersonaKeepsOnlyPublicKeys) {
  const std::vector<unsigned char> dek = pattern(32, 5);
  const _key edek = wrap(kUser, dek);
  zul_control::lock(kUser);

  dek_arg_crypt_dek enc = wrap_request(kUser, dek);
  EXPECT_EQ(EIO, request(fd_, zul::DEK_ENCRYPT_DEK, &enc).err);
  dek_arg_crypt_dek dec = unwrap_request(kUser, edek);
  EXPECT_EQ(EACCES, request(fd_, zul::DEK_DECRYPT_DEK, &dec).err);

  struct Case {
    int32_t type;
    int get_err;  // DEK_GET_KEK errno, 0 for success
    int avail_locked;
    int avail_unlocked;
  } cases[] = {
      {KEK_TYPE_DH_PUB, 0, 1, 1},
      {KEK_TYPE_DH_PRIV, EACCES, 0, 1},
      {KEK_TYPE_ECDH256_PUB, 0, 1, 1},
      {KEK_TYPE_ECDH256_PRIV, EACCES, 0, 1},
      {0, EINVAL, 0, 0},
      {12, EINVAL, 0, 0},
      {17, EINVAL, 0, 0},
      {-1, EINVAL, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    dek_arg_get_kek get;
    memset(&get, 0, sizeof(get));
    get.userid = kUser;
    get.kek_type = c.type;
    EXPECT_EQ(c.get_err, request(fd_, zul::DEK_GET_KEK, &get).err);
    dek_arg_is_kek_avail avail = {kUser, c.type, 0};
    ASSERT_EQ(0, request(fd_, zul::DEK_IS_KEK_AVAIL, &avail).rc);
    EXPECT_EQ(c.avail_locked, avail.avail);
    zul_control::unlock(kUser);
    avail = {kUser, c.type, 0};
    ASSERT_EQ(0, request(fd_, zul::DEK_IS_KEK_AVAIL, &avail).rc);
    EXPECT_EQ(c.avail_unlocked, avail.avail);
    zul_control::lock(kUser);
  }

  zul_control::unlock(kUser);
  dec = unwrap_request(kUser, edek);
  ASSERT_EQ(0, request(fd_, zul::DEK_DECRYPT_DEK, &dec).rc);
  EXPECT_EQ(0, memcmp(dec.dek.buf, dek.data(), dek.size()));
}

TEST_F(EmulatorTest, UnwrapDetectsEveryAlteration) {
  const _key edek = wrap(kUser, pattern(32, 6));
  std::vector<std::pair<std::string, std::function<void(dek_arg_crypt_dek*)>>>
      cases;
  for (uint32_t i = 0; i < edek.len; ++i) {
    cases.emplace_back("byte " + std::to_string(i),
                       [i](dek_arg_crypt_dek* r) { r->edek.buf[i] ^= 0x01; });
  }
  cases.emplace_back("len - 1", [](dek_arg_crypt_dek* r) { --r->edek.len; });
  cases.emplace_back("len + 1", [](dek_arg_crypt_dek* r) { ++r->edek.len; });
  for (uint32_t type : {0u, 1u, 3u, 6u, 0x80000002u}) {
    cases.emplace_back("type " + std::to_string(type),
                       [type](dek_arg_crypt_dek* r) { r->edek.type = type; });
  }
  ASSERT_TRUE(zul_control::add_persona(kUser + 1));
  cases.emplace_back("other persona",
                     [](dek_arg_crypt_dek* r) { r->userid = kUser + 1; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    dek_arg_crypt_dek r = unwrap_request(kUser, edek);
    c.second(&r);
    const dek_arg_crypt_dek sent = r;
    const Outcome o = request(fd_, zul::DEK_DECRYPT_DEK, &r);
    EXPECT_EQ(-1, o.rc);
    EXPECT_EQ(EBADMSG, o.err);
    EXPECT_EQ(bytes_of(sent), bytes_of(r)) << "no plaintext handed out";
  }
  // Bytes past len carry nothing.
  dek_arg_crypt_dek r = unwrap_request(kUser, edek);
  r.edek.buf[edek.len] ^= 0xFF;
  EXPECT_EQ(0, request(fd_, zul::DEK_DECRYPT_DEK, &r).rc);
  // A persona created again has a new key.
  zul_control::remove_persona(kUser);
  ASSERT_TRUE(zul_control::add_persona(kUser));
  r = unwrap_request(kUser, edek);
  EXPECT_EQ(EBADMSG, request(fd_, zul::DEK_DECRYPT_DEK, &r).err);
}

// The KEK record of |type| for |userid| as DEK_GET_KEK hands it out.
_kek get_kek(int fd, int userid, int32_t type) {
  dek_arg_get_kek r;
  memset(&r, 0xEE, sizeof(r));
  r.userid = userid;
  r.kek_type = type;
  EXPECT_EQ(0, request(fd, zul::DEK_GET_KEK, &r).rc);
  return r.kek;
}

zul::BignumPtr number(const _kek& k) {
  return zul::BignumPtr(BN_bin2bn(k.buf, static_cast<int>(k.len), nullptr));
}

TEST_F(EmulatorTest, HandsOutRealKeyPairs) {
  _kek keks[4];
  for (int32_t type = 13; type <= 16; ++type) {
    SCOPED_TRACE(type);
    const _kek k = get_kek(fd_, kUser, type);
    EXPECT_EQ(static_cast<uint32_t>(type), k.type);
    ASSERT_GE(k.len, 1u);
    ASSERT_LE(k.len, 256u);
    EXPECT_TRUE(all_zero(k.buf + k.len, KEK_MAXLEN - k.len));
    EXPECT_EQ(bytes_of(k), zul_control::kek_bytes(kUser, type));
    if (type != 15) {
      EXPECT_NE(0, k.buf[0]) << "not minimal length";
    }
    keks[type - 13] = k;
  }
  zul::BnCtxPtr ctx(BN_CTX_new());
  ASSERT_TRUE(ctx);

  // DH: public = 2^private mod p in group 14.
  BIGNUM* p_raw = nullptr;
  ASSERT_NE(0, BN_hex2bn(&p_raw, kGroup14Prime));
  zul::BignumPtr p(p_raw);
  zul::BignumPtr g(BN_new());
  zul::BignumPtr expected(BN_new());
  ASSERT_TRUE(g && expected && BN_set_word(g.get(), 2));
  ASSERT_TRUE(BN_mod_exp(expected.get(), g.get(), number(keks[1]).get(),
                         p.get(), ctx.get()));
  EXPECT_EQ(0, BN_cmp(expected.get(), number(keks[0]).get()));

  // P-256: public = private * G, as the 65-byte uncompressed point.
  EXPECT_EQ(65u, keks[2].len);
  EXPECT_EQ(0x04, keks[2].buf[0]);
  EXPECT_LE(keks[3].len, 32u);
  zul::EcKeyPtr curve(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  ASSERT_TRUE(curve);
  const EC_GROUP* group = EC_KEY_get0_group(curve.get());
  zul::EcPointPtr point(EC_POINT_new(group));
  ASSERT_TRUE(point);
  ASSERT_TRUE(EC_POINT_mul(group, point.get(), number(keks[3]).get(), nullptr,
                           nullptr, ctx.get()));
  unsigned char octets[65];
  ASSERT_EQ(
      65u, EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED,
                              octets, sizeof(octets), ctx.get()));
  EXPECT_EQ(0, memcmp(octets, keks[2].buf, 65));

  // Every persona has its own pairs; no pairs, no bytes.
  ASSERT_TRUE(zul_control::add_persona(kUser + 1));
  for (int32_t type = 13; type <= 16; ++type) {
    EXPECT_NE(bytes_of(keks[type - 13]),
              zul_control::kek_bytes(kUser + 1, type));
  }
  const std::vector<unsigned char> zero(sizeof(_kek), 0);
  EXPECT_EQ(zero, zul_control::kek_bytes(kUser + 2, 15));
  EXPECT_EQ(zero, zul_control::kek_bytes(kUser, 12));
}

using OpenFn = std::function<int(int flags)>;

TEST_F(EmulatorTest, EveryOpenGivesADeviceDescriptorWithTheCallersFlags) {
  const std::vector<std::pair<const char*, OpenFn>> opens = {
      {"open", [](int f) { return open(kDriverDevice, f); }},
      {"open64", [](int f) { return open64(kDriverDevice, f); }},
      {"openat", [](int f) { return openat(AT_FDCWD, kDriverDevice, f); }},
      {"openat64", [](int f) { return openat64(AT_FDCWD, kDriverDevice, f); }},
      {"__open_2", [](int f) { return __open_2(kDriverDevice, f); }},
      {"__open64_2", [](int f) { return __open64_2(kDriverDevice, f); }},
      {"__openat_2",
       [](int f) { return __openat_2(AT_FDCWD, kDriverDevice, f); }},
      {"__openat64_2",
       [](int f) { return __openat64_2(AT_FDCWD, kDriverDevice, f); }},
  };
  const int open_before = zul_control::open_device_descriptors();
  for (const auto& o : opens) {
    for (int extra : {0, O_CLOEXEC}) {
      SCOPED_TRACE(testing::Message() << o.first << (extra ? " cloexec" : ""));
      const int fd = o.second(O_RDWR | extra);
      ASSERT_GE(fd, 0) << strerror(errno);
      Fd owner(fd);
      EXPECT_EQ(open_before + 1, zul_control::open_device_descriptors());
      EXPECT_EQ(extra != 0, (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
      EXPECT_EQ(O_RDWR, fcntl(fd, F_GETFL) & O_ACCMODE);
      dek_arg_is_kek_avail avail = {kUser, KEK_TYPE_DH_PUB, 0};
      EXPECT_EQ(0, request(fd, zul::DEK_IS_KEK_AVAIL, &avail).rc);
      EXPECT_EQ(1, avail.avail);
    }
    EXPECT_EQ(open_before, zul_control::open_device_descriptors());
  }
}

// Exit status of a shell run with |script|, inheriting this process's
// descriptors.
int run_shell(const std::string& script) {
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr,
                  const_cast<char* const*>(argv), environ) != 0) {
    return -1;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(EmulatorTest, CloseOnExecHoldsAcrossExec) {
  const Fd kept(open(kDriverDevice, O_RDWR));
  ASSERT_GE(kept.get(), 0);
  const std::string probe = "test -e /proc/self/fd/";
  EXPECT_EQ(0, run_shell(probe + std::to_string(kept.get())));
  EXPECT_EQ(1, run_shell(probe + std::to_string(fd_)));
}

TEST_F(EmulatorTest, AbsentDeviceCannotBeOpened) {
  zul_control::set_device_present(false);
  errno = 0;
  EXPECT_EQ(-1, open(kDriverDevice, O_RDWR));
  EXPECT_EQ(ENOENT, errno);
  dek_arg_is_kek_avail avail = {kUser, KEK_TYPE_DH_PUB, 0};
  EXPECT_EQ(0, request(fd_, zul::DEK_IS_KEK_AVAIL, &avail).rc)
      << "an open descriptor keeps working";
  zul_control::set_device_present(true);
  const Fd again(open(kDriverDevice, O_RDWR));
  EXPECT_GE(again.get(), 0);
}

TEST_F(EmulatorTest, InjectionsLastOneRequest) {
  const dek_arg_is_kek_avail untouched = {kUser, KEK_TYPE_DH_PUB, 77};
  dek_arg_is_kek_avail avail = untouched;

  zul_control::fail_next_errno(EINTR);
  Outcome o = request(fd_, zul::DEK_IS_KEK_AVAIL, &avail);
  EXPECT_EQ(-1, o.rc);
  EXPECT_EQ(EINTR, o.err);
  EXPECT_EQ(77, avail.avail);

  zul_control::fail_next_result(1, EAGAIN);
  EXPECT_EQ(1, ioctl(fd_, zul::DEK_IS_KEK_AVAIL, &avail));
  EXPECT_EQ(77, avail.avail);

  zul_control::succeed_without_avail_next();
  EXPECT_EQ(0, request(fd_, zul::DEK_IS_KEK_AVAIL, &avail).rc);
  EXPECT_EQ(77, avail.avail);

  EXPECT_EQ(0, request(fd_, zul::DEK_IS_KEK_AVAIL, &avail).rc);
  EXPECT_EQ(1, avail.avail) << "injections were used up";

  // Used up by the next request whatever its code.
  zul_control::fail_next_errno(EPERM);
  dek_arg_get_kek get{};
  get.userid = kUser;
  get.kek_type = KEK_TYPE_DH_PUB;
  EXPECT_EQ(EPERM, request(fd_, zul::DEK_GET_KEK, &get).err);
  avail = untouched;
  EXPECT_EQ(0, request(fd_, zul::DEK_IS_KEK_AVAIL, &avail).rc);
  EXPECT_EQ(1, avail.avail);

  // A wrapped record of the injected type still unwraps.
  const std::vector<unsigned char> dek = pattern(24, 8);
  zul_control::wrap_type_next(-5);
  const _key odd = wrap(kUser, dek);
  EXPECT_EQ(static_cast<uint32_t>(-5), odd.type);
  dek_arg_crypt_dek r = unwrap_request(kUser, odd);
  ASSERT_EQ(0, request(fd_, zul::DEK_DECRYPT_DEK, &r).rc);
  EXPECT_EQ(0, memcmp(r.dek.buf, dek.data(), dek.size()));
  EXPECT_EQ(static_cast<uint32_t>(zul_control::kWrappedDekType),
            wrap(kUser, dek).type);
}

// An injected result comes with the injected errno, whatever errno held
// before the request.
TEST_F(EmulatorTest, InjectedResultSetsTheStaleErrno) {
  if (const char* why =
          zul_control::unsupported(zul_control::Feature::kErrnoSetWithResult)) {
    GTEST_SKIP() << why;
  }
  dek_arg_is_kek_avail avail = {kUser, KEK_TYPE_DH_PUB, 77};
  zul_control::fail_next_result(1, EAGAIN);
  errno = 0;
  EXPECT_EQ(1, ioctl(fd_, zul::DEK_IS_KEK_AVAIL, &avail));
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_EQ(77, avail.avail);
}

TEST_F(EmulatorTest, RecordsEveryRequestAsReceived) {
  zul_control::clear_requests();
  dek_arg_crypt_dek enc = wrap_request(kUser, pattern(32, 9));
  const std::vector<unsigned char> sent = bytes_of(enc);
  ASSERT_EQ(0, request(fd_, zul::DEK_ENCRYPT_DEK, &enc).rc);
  ASSERT_NE(sent, bytes_of(enc));
  dek_arg_is_kek_avail avail = {kUser + 1, KEK_TYPE_DH_PUB, 0};
  zul_control::fail_next_errno(EIO);
  EXPECT_EQ(-1, request(fd_, zul::DEK_IS_KEK_AVAIL, &avail).rc);
  EXPECT_EQ(-1, request(fd_, 0x1234UL, &avail).rc);
  // Not on a device descriptor: not the driver's.
  int pipe_fds[2];
  ASSERT_EQ(0, pipe(pipe_fds));
  int pending = -1;
  EXPECT_EQ(0, ioctl(pipe_fds[0], FIONREAD, &pending));
  EXPECT_EQ(0, pending);
  close(pipe_fds[0]);
  close(pipe_fds[1]);

  ASSERT_EQ(3u, zul_control::request_count());
  const std::vector<zul_control::Request> got = zul_control::requests();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(zul::DEK_ENCRYPT_DEK, got[0].code);
  EXPECT_EQ(static_cast<const void*>(&enc), got[0].address);
  EXPECT_EQ(sent, got[0].bytes);
  EXPECT_EQ(zul::DEK_IS_KEK_AVAIL, got[1].code);
  EXPECT_EQ(static_cast<const void*>(&avail), got[1].address);
  EXPECT_EQ(bytes_of(avail), got[1].bytes);
  EXPECT_EQ(0x1234UL, got[2].code);
  EXPECT_TRUE(got[2].bytes.empty());

  zul_control::clear_requests();
  EXPECT_EQ(0u, zul_control::request_count());
  EXPECT_TRUE(zul_control::requests().empty());
}

std::string read_stream(FILE* f) {
  std::string s;
  int c;
  while ((c = fgetc(f)) != EOF) s.push_back(static_cast<char>(c));
  return s;
}

TEST_F(EmulatorTest, KeyDumpFileReadsItsContent) {
  errno = 0;
  EXPECT_EQ(nullptr, fopen(kKeyDump, "r"));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(-1, open(kKeyDump, O_RDONLY));
  EXPECT_EQ(ENOENT, errno);

  for (const char* content : {"1\n", "0", "", "10"}) {
    SCOPED_TRACE(content);
    zul_control::set_key_dump(content);
    for (auto fo : {&fopen, &fopen64}) {
      FILE* f = fo(kKeyDump, "r");
      ASSERT_NE(nullptr, f) << strerror(errno);
      EXPECT_EQ(content, read_stream(f));
      EXPECT_EQ(0, fclose(f));
    }
    const Fd fd(openat(AT_FDCWD, kKeyDump, O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    EXPECT_NE(0, fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    char buf[8] = {};
    EXPECT_EQ(static_cast<ssize_t>(strlen(content)),
              read(fd.get(), buf, sizeof(buf)));
    EXPECT_STREQ(content, buf);
    EXPECT_EQ(-1, write(fd.get(), "1", 1)) << "the file is read-only";
    // Shared libraries reach it as well.
    std::ifstream in(kKeyDump);
    EXPECT_EQ(content, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  for (const char* mode : {"w", "a", "r+"}) {
    SCOPED_TRACE(mode);
    errno = 0;
    EXPECT_EQ(nullptr, fopen(kKeyDump, mode));
    EXPECT_EQ(EACCES, errno);
  }
  EXPECT_EQ(-1, open(kKeyDump, O_RDWR));
  EXPECT_EQ(EACCES, errno);
  zul_control::remove_key_dump();
  EXPECT_EQ(nullptr, fopen(kKeyDump, "r"));
  EXPECT_EQ(ENOENT, errno);
}

TEST_F(EmulatorTest, OtherPathsAndDescriptorsGoToLibc) {
  char dir[] = "/tmp/zul_emulator_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string path = std::string(dir) + "/file";
  {
    const Fd w(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_GE(w.get(), 0) << strerror(errno);
    ASSERT_EQ(4, write(w.get(), "data", 4));
  }
  const std::vector<std::pair<const char*, OpenFn>> opens = {
      {"open", [&](int f) { return open(path.c_str(), f); }},
      {"open64", [&](int f) { return open64(path.c_str(), f); }},
      {"openat", [&](int f) { return openat(AT_FDCWD, path.c_str(), f); }},
      {"openat relative",
       [&](int f) {
         const Fd d(open(dir, O_RDONLY | O_DIRECTORY));
         return openat(d.get(), "file", f);
       }},
      {"__open_2", [&](int f) { return __open_2(path.c_str(), f); }},
      {"__openat64_2",
       [&](int f) { return __openat64_2(AT_FDCWD, path.c_str(), f); }},
  };
  for (const auto& o : opens) {
    SCOPED_TRACE(o.first);
    const Fd fd(o.second(O_RDONLY));
    ASSERT_GE(fd.get(), 0) << strerror(errno);
    char buf[8] = {};
    EXPECT_EQ(4, read(fd.get(), buf, sizeof(buf)));
    EXPECT_STREQ("data", buf);
  }
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(nullptr, f);
  EXPECT_EQ("data", read_stream(f));
  EXPECT_EQ(0, fclose(f));
  errno = 0;
  EXPECT_EQ(-1, open("dek_req", O_RDWR)) << "only the absolute path";
  EXPECT_EQ(ENOENT, errno);

  // A number that was a device descriptor and is handed out again by libc
  // is an ordinary descriptor.
  const int device = open(kDriverDevice, O_RDWR);
  ASSERT_GE(device, 0);
  ASSERT_EQ(0, close(device));
  const Fd reused(open(path.c_str(), O_RDONLY));
  ASSERT_EQ(device, reused.get()) << "lowest free number";
  zul_control::clear_requests();
  dek_arg_is_kek_avail avail = {kUser, KEK_TYPE_DH_PUB, 0};
  // The kernel refuses the code on a regular file (ENOTTY); qemu-user
  // refuses codes it cannot translate before they reach the kernel (ENOSYS).
  const int err = request(reused.get(), zul::DEK_IS_KEK_AVAIL, &avail).err;
  EXPECT_TRUE(err == ENOTTY || err == ENOSYS) << err;
  EXPECT_EQ(0u, zul_control::request_count());

  EXPECT_EQ(0, unlink(path.c_str()));
  EXPECT_EQ(0, rmdir(dir));
}

TEST_F(EmulatorTest, ServesManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  zul_control::clear_requests();
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &failures] {
      for (int i = 0; i < kRounds; ++i) {
        const std::vector<unsigned char> dek =
            pattern(1 + (t * kRounds + i) % 64, static_cast<unsigned>(t));
        dek_arg_crypt_dek w = wrap_request(kUser, dek);
        if (ioctl(fd_, zul::DEK_ENCRYPT_DEK, &w) != 0) {
          ++failures[t];
          continue;
        }
        dek_arg_crypt_dek u = unwrap_request(kUser, w.edek);
        if (ioctl(fd_, zul::DEK_DECRYPT_DEK, &u) != 0 ||
            u.dek.len != dek.size() ||
            memcmp(u.dek.buf, dek.data(), dek.size()) != 0) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(std::vector<int>(kThreads, 0), failures);
  EXPECT_EQ(static_cast<size_t>(2 * kThreads * kRounds),
            zul_control::request_count());
}

}  // namespace
