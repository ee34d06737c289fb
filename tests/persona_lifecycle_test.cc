// SPDX-License-Identifier: Apache-2.0
// A persona's life as the system drives it, through the library: the
// persona's keys are installed when the user unlocks, the driver wraps and
// unwraps DEKs; the user locks, the symmetric key goes, and new DEKs are
// wrapped under the public KEK as README's example shows; the user unlocks
// again and the records made while locked are moved to kernel-wrapped ones.
//
// Built twice: against the emulated driver, whose test controls stand for
// the system, and (tests/kmod/, ZUL_KERNEL_DRIVER) against the dek_req
// module in a virtual machine, provisioned through /dev/dek_persona with
// keys the library made. There, with ZUL_ZULCTL naming a zulctl, the
// locked-time record is rewrapped by `zulctl rewrap`; otherwise by the same
// steps in this process (the emulated driver lives in this process only).

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/wipe.h"
#include "zul_crypto.h"

#if defined(ZUL_KERNEL_DRIVER)
#include "kernel_control/kernel_control.h"
#else
#include "emulator/emulator.h"
#endif

namespace {

constexpr int kUser = 2468;

#if defined(ZUL_KERNEL_DRIVER)
// The system's part on the kernel: keys made by the library, installed
// through /dev/dek_persona, kept here to unlock with.
class System {
 public:
  System() {
    if (generate_dek(&sym_) != 0 || sym_.len != sizeof(keys_->sym)) abort();
    memcpy(keys_->sym, sym_.buf, sizeof(keys_->sym));
    if (dh_GenKeyPair(&keys_->keks[0], &keys_->keks[1]) != 0 ||
        ecdh_GenKeyPair(&keys_->keks[2], &keys_->keks[3]) != 0) {
      abort();
    }
    zeroOut(&sym_);
  }
  ~System() { (void)zul_kmod::persona_remove(kUser); }
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  int add() { return zul_kmod::persona_add(kUser, *keys_); }
  int lock() { return zul_kmod::persona_lock(kUser); }
  int unlock() { return zul_kmod::persona_unlock(kUser, *keys_); }
  int remove() { return zul_kmod::persona_remove(kUser); }

 private:
  _key sym_{};
  zul::Wiped<zul_kmod::PersonaKeys> keys_;
};
#else
// The system's part on the emulated driver: its test controls.
class System {
 public:
  System() { zul_control::reset(); }
  ~System() { zul_control::reset(); }
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  int add() { return zul_control::add_persona(kUser) ? 0 : EEXIST; }
  int lock() {
    zul_control::lock(kUser);
    return 0;
  }
  int unlock() {
    zul_control::unlock(kUser);
    return 0;
  }
  int remove() {
    zul_control::remove_persona(kUser);
    return 0;
  }
};
#endif

bool same_dek(const _key& a, const _key& b) {
  return a.len == b.len && a.len <= DEK_MAXLEN &&
         memcmp(a.buf, b.buf, a.len) == 0;
}

// Moves |edek|, wrapped under the persona's public P-256 KEK, to a
// kernel-wrapped record: on the kernel with `zulctl rewrap` when ZUL_ZULCTL
// names one, else as it does, here.
void rewrap(_ZUL_CRYPTO* ctx, _key* edek) {
#if defined(ZUL_KERNEL_DRIVER)
  const char* zulctl = getenv("ZUL_ZULCTL");
#else
  // The emulated driver's personas live in this process: another process
  // (zulctl) would not find this one.
  const char* zulctl = nullptr;
#endif
  if (zulctl != nullptr && *zulctl != '\0') {
    char path[] = "/tmp/persona_lifecycle.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(static_cast<ssize_t>(sizeof(*edek)),
              write(fd, edek, sizeof(*edek)));
    (void)close(fd);
    const std::string persona = std::to_string(kUser);
    const pid_t pid = fork();
    if (pid == 0) {
      execl(zulctl, "zulctl", "rewrap", "--quiet", "--persona", persona.c_str(),
            path, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // zulctl replaces the file: the new record is under the same name.
    const int in = open(path, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0) << strerror(errno);
    EXPECT_EQ(static_cast<ssize_t>(sizeof(*edek)),
              read(in, edek, sizeof(*edek)));
    (void)close(in);
    (void)unlink(path);
    return;
  }
  zul::Wiped<_kek> priv;
  ASSERT_EQ(0, zul_drv_get_kek(ctx->fd, ctx->userid, KEK_TYPE_ECDH256_PRIV,
                               priv.get()));
  zul::Wiped<_key> dek;
  ASSERT_EQ(0, ctx->ops->decryptEDEK(edek, dek.get(), priv.get()));
  _key kernel{};
  ASSERT_GE(encrypt_dek(ctx, dek.get(), &kernel), 0);
  *edek = kernel;
}

// Which KEKs the driver says are available: 13 to 16.
std::string availability(_ZUL_CRYPTO* ctx) {
  std::string s;
  for (uint32_t type = KEK_TYPE_DH_PUB; type <= KEK_TYPE_ECDH256_PRIV; ++type) {
    s += is_kek_available(ctx, static_cast<int>(type)) == 1 ? '1' : '0';
  }
  return s;
}

class Context {
 public:
  Context() : ctx(new_ZUL_CRYPTO(kUser)) {}
  ~Context() { free_ZUL_CRYPTO(ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  _ZUL_CRYPTO* ctx;
};

TEST(PersonaLifecycle, LockedTimeRecordsAreRewrappedByTheDriverAfterUnlock) {
  System system;
  ASSERT_EQ(0, system.add());
  const Context c;
  ASSERT_NE(nullptr, c.ctx) << strerror(errno);
  _ZUL_CRYPTO* ctx = c.ctx;

  // Unlocked: the driver wraps and unwraps.
  zul::Wiped<_key> dek, back;
  ASSERT_EQ(0, generate_dek(dek.get()));
  _key kernel{};
  ASSERT_GE(encrypt_dek(ctx, dek.get(), &kernel), 0);
  EXPECT_EQ(2u, kernel.type);
  ASSERT_EQ(0, decrypt_edek(ctx, &kernel, 0, back.get()));
  EXPECT_TRUE(same_dek(*dek, *back));
  EXPECT_EQ("1111", availability(ctx));

  // Locked: no symmetric key, no private KEK; a new DEK is wrapped under
  // the public KEK instead (README's example).
  ASSERT_EQ(0, system.lock());
  EXPECT_EQ("1010", availability(ctx));
  zul::Wiped<_key> locked_dek;
  ASSERT_EQ(0, generate_dek(locked_dek.get()));
  _key edek{};
  EXPECT_LT(encrypt_dek(ctx, locked_dek.get(), &edek), 0);
  _kek pub{};
  ASSERT_EQ(0,
            zul_drv_get_kek(ctx->fd, ctx->userid, KEK_TYPE_ECDH256_PUB, &pub));
  ASSERT_EQ(0, ctx->ops->encryptDEK(locked_dek.get(), &edek, &pub));
  EXPECT_EQ(DEK_TYPE_ECDH256_ENC, edek.type);
  zul::Wiped<_kek> priv;
  EXPECT_NE(0, zul_drv_get_kek(ctx->fd, ctx->userid, KEK_TYPE_ECDH256_PRIV,
                               priv.get()));
  EXPECT_LT(decrypt_edek(ctx, &kernel, 0, back.get()), 0);

  // Unlocked again: the locked-time record becomes a kernel-wrapped one,
  // and the record of before the lock unwraps as it did.
  ASSERT_EQ(0, system.unlock());
  EXPECT_EQ("1111", availability(ctx));
  ASSERT_NO_FATAL_FAILURE(rewrap(ctx, &edek));
  EXPECT_EQ(2u, edek.type);
  ASSERT_EQ(0, decrypt_edek(ctx, &edek, 0, back.get()));
  EXPECT_TRUE(same_dek(*locked_dek, *back));
  ASSERT_EQ(0, decrypt_edek(ctx, &kernel, 0, back.get()));
  EXPECT_TRUE(same_dek(*dek, *back));

  // Removed: the driver knows the persona no more.
  ASSERT_EQ(0, system.remove());
  EXPECT_LT(encrypt_dek(ctx, dek.get(), &kernel), 0);
  EXPECT_LT(decrypt_edek(ctx, &edek, 0, back.get()), 0);
}

}  // namespace
