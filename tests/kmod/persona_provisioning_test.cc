// SPDX-License-Identifier: Apache-2.0
// The provisioning device /dev/dek_persona of the dek_req module
// (docs/driver.md), which needs no test module: what it refuses, that a
// lock takes the symmetric key and the private KEKs away and an unlock
// brings back only the persona's own keys, that nothing installed is read
// back through it, and that opening it takes CAP_SYS_ADMIN.
// scripts/vm-guest-init.sh runs it with and without dek_req_test loaded;
// it never uses the test module's control device.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "common/wipe.h"
#include "kernel_control/kernel_control.h"
#include "uapi/dek_req.h"
#include "zul_crypto.h"

namespace {

using zul_kmod::PersonaKeys;

constexpr int kUser = 61000;
constexpr char kPersonaDevice[] = "/dev/dek_persona";

// Keys of the library's making; each call gives new ones.
void make_keys(PersonaKeys* k) {
  _key sym{};
  ASSERT_EQ(0, generate_dek(&sym));
  ASSERT_EQ(sizeof(k->sym), sym.len);
  memcpy(k->sym, sym.buf, sizeof(k->sym));
  zeroOut(&sym);
  ASSERT_EQ(0, dh_GenKeyPair(&k->keks[0], &k->keks[1]));
  ASSERT_EQ(0, ecdh_GenKeyPair(&k->keks[2], &k->keks[3]));
}

// errno of one request on /dev/dek_req (0: answered).
int request_errno(unsigned long code, void* rec) {
  const int fd = open("/dev/dek_req", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  errno = 0;
  const int err = ioctl(fd, code, rec) == 0 ? 0 : errno;
  (void)close(fd);
  return err;
}

int get_kek_errno(int userid, int type, _kek* out) {
  dek_arg_get_kek get{};
  get.userid = userid;
  get.kek_type = type;
  const int err = request_errno(DEK_GET_KEK, &get);
  if (err == 0) memcpy(out, &get.kek, sizeof(*out));
  zul::wipe_object(get);
  return err;
}

bool same_kek(const _kek& a, const _kek& b) {
  return a.type == b.type && a.len == b.len && a.len <= KEK_MAXLEN &&
         memcmp(a.buf, b.buf, a.len) == 0;
}

class Provisioning : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_keys(keys_.get()));
    (void)zul_kmod::persona_remove(kUser);
  }
  void TearDown() override { (void)zul_kmod::persona_remove(kUser); }

  zul::Wiped<PersonaKeys> keys_;
};

// The persona ids the suites use are unknown to a driver that has just
// been loaded (scripts/vm-guest-init.sh runs this after failed loads of the
// test module).
TEST(ProvisioningLoad, NoPersonaLeft) {
  for (int userid : {0, 10, 5150, 31337, kUser}) {
    SCOPED_TRACE(userid);
    dek_arg_is_kek_avail avail = {userid, 13, 0};
    EXPECT_EQ(ENOENT, request_errno(DEK_IS_KEK_AVAIL, &avail));
  }
}

TEST_F(Provisioning, AddServesTheKeysGiven) {
  ASSERT_EQ(0, zul_kmod::persona_add(kUser, *keys_));
  for (int type = 13; type <= 16; ++type) {
    SCOPED_TRACE(type);
    zul::Wiped<_kek> kek;
    ASSERT_EQ(0, get_kek_errno(kUser, type, kek.get()));
    EXPECT_TRUE(same_kek(keys_->keks[type - 13], *kek));
  }
}

TEST_F(Provisioning, LockTakesTheSecretsAndUnlockWantsThePersonasKeys) {
  ASSERT_EQ(0, zul_kmod::persona_add(kUser, *keys_));
  ASSERT_EQ(0, zul_kmod::persona_lock(kUser));
  EXPECT_EQ(0, zul_kmod::persona_lock(kUser)) << "a locked persona stays so";
  zul::Wiped<_kek> kek;
  EXPECT_EQ(EACCES, get_kek_errno(kUser, 16, kek.get()));
  EXPECT_EQ(EACCES, get_kek_errno(kUser, 14, kek.get()));
  ASSERT_EQ(0, get_kek_errno(kUser, 15, kek.get()));
  EXPECT_TRUE(same_kek(keys_->keks[2], *kek));

  // Another persona's keys do not unlock this one.
  zul::Wiped<PersonaKeys> other;
  ASSERT_NO_FATAL_FAILURE(make_keys(other.get()));
  EXPECT_EQ(EINVAL, zul_kmod::persona_unlock(kUser, *other));
  EXPECT_EQ(EACCES, get_kek_errno(kUser, 16, kek.get()));

  ASSERT_EQ(0, zul_kmod::persona_unlock(kUser, *keys_));
  EXPECT_EQ(EALREADY, zul_kmod::persona_unlock(kUser, *keys_));
  ASSERT_EQ(0, get_kek_errno(kUser, 16, kek.get()));
  EXPECT_TRUE(same_kek(keys_->keks[3], *kek));
}

TEST_F(Provisioning, Refusals) {
  ASSERT_EQ(0, zul_kmod::persona_add(kUser, *keys_));
  zul::Wiped<PersonaKeys> bad;
  const struct {
    const char* name;
    void (*spoil)(PersonaKeys* k);
    int err;
  } cases[] = {
      {"persona exists", [](PersonaKeys*) {}, EEXIST},
      {"KEKs out of order",
       [](PersonaKeys* k) { std::swap(k->keks[0], k->keks[2]); }, EINVAL},
      {"empty KEK", [](PersonaKeys* k) { k->keks[1].len = 0; }, EINVAL},
      {"KEK too long", [](PersonaKeys* k) { k->keks[3].len = 517; }, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *bad = *keys_;
    c.spoil(bad.get());
    EXPECT_EQ(c.err, zul_kmod::persona_add(kUser, *bad));
  }
  EXPECT_EQ(ENOENT, zul_kmod::persona_lock(kUser + 1));
  EXPECT_EQ(ENOENT, zul_kmod::persona_unlock(kUser + 1, *keys_));
  EXPECT_EQ(ENOENT, zul_kmod::persona_remove(kUser + 1));

  const int fd = open(kPersonaDevice, O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  // Flags are for later: none is known yet.
  dek_persona_keys in{};
  in.userid = kUser + 2;
  in.flags = 1;
  memcpy(in.sym, keys_->sym, sizeof(in.sym));
  memcpy(in.keks, keys_->keks, sizeof(in.keks));
  errno = 0;
  EXPECT_EQ(-1, ioctl(fd, DEK_PERSONA_ADD, &in));
  EXPECT_EQ(EINVAL, errno);
  zul::wipe_object(in);
  errno = 0;
  EXPECT_EQ(-1, ioctl(fd, DEK_PERSONA_LOCK, nullptr));
  EXPECT_EQ(EFAULT, errno);
  int32_t id = kUser;
  errno = 0;
  EXPECT_EQ(-1, ioctl(fd, DEK_GET_KEK, &id));
  EXPECT_EQ(ENOTTY, errno);
  // Nothing is read back: the device has no read.
  unsigned char byte = 0;
  EXPECT_GT(0, read(fd, &byte, 1));
  (void)close(fd);
}

// Removal takes every key: a persona added again under the same id with new
// keys serves only those.
TEST_F(Provisioning, RemoveAndAddAgain) {
  ASSERT_EQ(0, zul_kmod::persona_add(kUser, *keys_));
  ASSERT_EQ(0, zul_kmod::persona_remove(kUser));
  zul::Wiped<_kek> kek;
  EXPECT_EQ(ENOENT, get_kek_errno(kUser, 13, kek.get()));
  zul::Wiped<PersonaKeys> again;
  ASSERT_NO_FATAL_FAILURE(make_keys(again.get()));
  ASSERT_EQ(0, zul_kmod::persona_add(kUser, *again));
  ASSERT_EQ(0, get_kek_errno(kUser, 16, kek.get()));
  EXPECT_TRUE(same_kek(again->keks[3], *kek));
}

// Drops CAP_SYS_ADMIN from the calling process's effective set.
bool drop_sys_admin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

// The capability is checked when the device is opened: a root process
// without it is refused, and a descriptor opened before it was given up
// keeps working.
TEST_F(Provisioning, OpenTakesCapSysAdmin) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int held = open(kPersonaDevice, O_RDWR | O_CLOEXEC);
    if (held < 0 || !drop_sys_admin()) _exit(3);
    errno = 0;
    if (open(kPersonaDevice, O_RDWR | O_CLOEXEC) >= 0) _exit(1);
    if (errno != EPERM) _exit(2);
    int32_t id = kUser + 3;
    _exit(ioctl(held, DEK_PERSONA_REMOVE, &id) == -1 && errno == ENOENT ? 0
                                                                        : 4);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
