// SPDX-License-Identifier: Apache-2.0
// Concurrency: many threads sharing one client context mix kernel-path
// requests through the emulated driver with ECDH, DH and RSA operations;
// every result must be right. Built with -DZUL_SANITIZE=thread this is the
// data-race check of the library and of the emulated driver. The very first
// DekCrypto::getInstance is raced in a fresh child process.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "support/library_keys.h"
#include "support/oracles.h"
#include "support/self_exec.h"
#include "zul_crypto.h"

extern char** environ;

namespace {

using Bytes = std::vector<unsigned char>;
using zul_test::material;

constexpr int kThreads = 8;
constexpr int kRounds = 12;
constexpr int kUser = 7007;

template <typename Record>
Bytes key_of(const Record& r) {
  return Bytes(r.buf, r.buf + (r.len <= sizeof(r.buf) ? r.len : 0));
}

// Lets every thread start at once.
class StartLine {
 public:
  explicit StartLine(int n) : waiting_(n) {}
  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mu_);
    if (--waiting_ == 0) {
      cv_.notify_all();
    } else {
      cv_.wait(lock, [this] { return waiting_ == 0; });
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_;
};

// The first failure of each thread, collected for the main thread.
class Failures {
 public:
  void add(int thread, const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    list_.push_back("thread " + std::to_string(thread) + ": " + what);
  }
  std::vector<std::string> list() {
    std::lock_guard<std::mutex> lock(mu_);
    return list_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
};

// Runs |body|(i) for each i below |n|, each on a thread of its own, all
// released together, and waits for every one.
template <typename Body>
void run_together(int n, const Body& body) {
  StartLine start(n);
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&start, &body, i] {
      start.arrive_and_wait();
      body(i);
    });
  }
  for (std::thread& t : threads) t.join();
}

// ---------------------------------------------------------------------------
// The first instance, raced in a child: ZUL_FIRST_INSTANCE_RACE makes the
// child binary run only the racing body.

constexpr char kRaceEnv[] = "ZUL_FIRST_INSTANCE_RACE";

TEST(FirstInstance, RaceBody) {
  if (getenv(kRaceEnv) == nullptr) GTEST_SKIP() << "runs in a child process";
  ASSERT_EQ(DekCrypto::_instance, nullptr) << "not the first use";
  constexpr int kRacers = 16;
  std::vector<DekCrypto*> seen(kRacers, nullptr);
  std::vector<int> generated(kRacers, -1);
  run_together(kRacers, [&](int i) {
    // Half go through an entry point, half ask for the instance.
    if (i % 2 == 0) {
      _key dek{};
      generated[i] = generate_dek(&dek);
    }
    seen[i] = DekCrypto::getInstance();
  });
  for (int i = 0; i < kRacers; ++i) {
    EXPECT_NE(seen[i], nullptr);
    EXPECT_EQ(seen[i], seen[0]) << "two instances";
    if (i % 2 == 0) {
      EXPECT_EQ(generated[i], 0);
    }
  }
  EXPECT_EQ(DekCrypto::_instance, seen[0]);
}

TEST(FirstInstance, RacedCreationGivesOneInstance) {
  if (getenv(kRaceEnv) != nullptr) GTEST_SKIP() << "this is the child";
  EXPECT_EQ(zul_test::run_self("FirstInstance.RaceBody",
                               std::string(kRaceEnv) + "=1"),
            0)
      << "the child's checks or a race report (128 + N: signal N; -1: not "
         "started)";
}

// ---------------------------------------------------------------------------
// One context, many threads.

class SharedContext : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zul_control::reset();
    ASSERT_TRUE(zul_control::add_persona(kUser));
    rsa_pair_ = zul_test::stored_rsa_pair('A');
    ASSERT_EQ(ecdh_GenKeyPair(&ecdh_pub_, &ecdh_priv_), 0);
    ASSERT_EQ(dh_GenKeyPair(&dh_pub_, &dh_priv_), 0);
  }
  static void TearDownTestSuite() { zul_control::reset(); }

  // Shared, read-only inputs.
  static _kek rsa_pair_, ecdh_pub_, ecdh_priv_, dh_pub_, dh_priv_;
};

_kek SharedContext::rsa_pair_, SharedContext::ecdh_pub_,
    SharedContext::ecdh_priv_, SharedContext::dh_pub_, SharedContext::dh_priv_;

_key plain(const std::string& label) {
  _key k{};
  k.type = DEK_TYPE_PLAIN;
  k.len = 32;
  const Bytes m = material(label, 32);
  memcpy(k.buf, m.data(), 32);
  return k;
}

// One round of every kind of operation; returns the first wrong result, or
// an empty string.
std::string round_of_operations(_ZUL_CRYPTO* ctx, int thread, int round,
                                _kek* rsa_pair, _kek* ecdh_pub, _kek* ecdh_priv,
                                _kek* dh_pub, _kek* dh_priv,
                                const _kek& driver_pub,
                                const _kek& driver_priv) {
  const std::string label =
      "dek " + std::to_string(thread) + "/" + std::to_string(round);
  const _key dek = plain(label);

  // Kernel path through the shared descriptor.
  {
    _key in = dek, edek{}, out{};
    const int type = encrypt_dek(ctx, &in, &edek);
    if (type < 0) return "encrypt_dek failed";
    if (decrypt_edek(ctx, &edek, 0, &out) != 0) return "decrypt_edek failed";
    if (key_of(out) != key_of(dek)) return "kernel round trip differs";
    if (is_kek_available(ctx, KEK_TYPE_ECDH256_PRIV) != 1) {
      return "is_kek_available";
    }
    _key fresh{};
    if (generate_dek(&fresh) != 0 || fresh.len != 32) return "generate_dek";
  }

  // ECDH through the context's descriptor, under the shared KEK and under
  // the persona's KEK as the driver hands it out.
  {
    _key in = dek, edek{}, out{};
    if (ctx->ops->encryptDEK(&in, &edek, ecdh_pub) != 0) return "ecdh wrap";
    if (ctx->ops->decryptEDEK(&edek, &out, ecdh_priv) != 0) {
      return "ecdh unwrap";
    }
    if (key_of(out) != key_of(dek)) return "ecdh round trip differs";
    _kek pub = driver_pub, priv = driver_priv;
    _key edek2{}, out2{};
    if (ecdh_encryptDEK(&in, &edek2, &pub) != 0 ||
        ecdh_decryptEDEK(&edek2, &out2, &priv) != 0 ||
        key_of(out2) != key_of(dek)) {
      return "ecdh under the driver's KEK";
    }
  }

  // Both derivation modes pair up.
  {
    _key request{}, fresh_result{}, given_result{};
    request.type = DEK_TYPE_SS_REQUEST;
    if (ctx->ops->deriveSS(&request, &fresh_result, ecdh_pub) != 0) {
      return "deriveSS fresh pair";
    }
    _key given{};
    given.type = DEK_TYPE_ECDH256_ENC;
    given.len = sizeof(_kek_short);
    memcpy(given.buf, fresh_result.buf, sizeof(_kek_short));
    if (ecdh_deriveSS(&given, &given_result, ecdh_priv) != 0) {
      return "deriveSS given key";
    }
    if (memcmp(fresh_result.buf + 268, given_result.buf + 4, 32) != 0) {
      return "derived secrets differ";
    }
  }

  // DH.
  {
    _key in = dek, edek{}, out{};
    if (dh_encryptDEK(&in, &edek, dh_pub) != 0) return "dh wrap";
    if (dh_decryptEDEK(&edek, &out, dh_priv) != 0) return "dh unwrap";
    if (key_of(out) != key_of(dek)) return "dh round trip differs";
  }

  // RSA.
  {
    _key in = dek, edek{}, out{};
    if (rsa_encryptByPub(&in, &edek, rsa_pair) != 0) return "rsa wrap";
    if (rsa_decryptByPair(&edek, &out, rsa_pair) != 0) return "rsa unwrap";
    if (key_of(out) != key_of(dek) || out.type != DEK_TYPE_PLAIN) {
      return "rsa round trip differs";
    }
  }
  return "";
}

TEST_F(SharedContext, MixedOperationsOnOneContextAreAllRight) {
  _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(kUser);
  ASSERT_NE(ctx, nullptr);
  _kek driver_pub{}, driver_priv{};
  ASSERT_EQ(zul_drv_get_kek(ctx->fd, kUser, KEK_TYPE_ECDH256_PUB, &driver_pub),
            0);
  ASSERT_EQ(
      zul_drv_get_kek(ctx->fd, kUser, KEK_TYPE_ECDH256_PRIV, &driver_priv), 0);

  Failures failures;
  std::atomic<int> rounds_done{0};
  run_together(kThreads, [&](int t) {
    for (int r = 0; r < kRounds; ++r) {
      // Some threads fetch the persona's KEK while others use it.
      _kek kek{};
      if (zul_drv_get_kek(ctx->fd, kUser, KEK_TYPE_ECDH256_PRIV, &kek) != 0 ||
          key_of(kek) != key_of(driver_priv)) {
        failures.add(t, "zul_drv_get_kek");
        return;
      }
      const std::string wrong =
          round_of_operations(ctx, t, r, &rsa_pair_, &ecdh_pub_, &ecdh_priv_,
                              &dh_pub_, &dh_priv_, driver_pub, driver_priv);
      if (!wrong.empty()) {
        failures.add(t, "round " + std::to_string(r) + ": " + wrong);
        return;
      }
      rounds_done.fetch_add(1);
    }
  });
  for (const std::string& f : failures.list()) ADD_FAILURE() << f;
  EXPECT_EQ(rounds_done.load(), kThreads * kRounds);
  free_ZUL_CRYPTO(ctx);
  EXPECT_EQ(zul_control::open_device_descriptors(), 0);
}

// Several contexts of one persona, created and released while others work:
// each keeps its own descriptor.
TEST_F(SharedContext, ContextsComeAndGoWhileOthersWork) {
  Failures failures;
  run_together(kThreads, [&](int t) {
    for (int r = 0; r < kRounds; ++r) {
      _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(kUser);
      if (ctx == nullptr) {
        failures.add(t, "new_ZUL_CRYPTO");
        return;
      }
      _key in = plain("context " + std::to_string(t)), edek{}, out{};
      const bool ok = encrypt_dek(ctx, &in, &edek) >= 0 &&
                      decrypt_edek(ctx, &edek, 0, &out) == 0 &&
                      key_of(out) == key_of(in);
      free_ZUL_CRYPTO(ctx);
      if (!ok) {
        failures.add(t, "kernel round trip on a fresh context");
        return;
      }
    }
  });
  for (const std::string& f : failures.list()) ADD_FAILURE() << f;
  EXPECT_EQ(zul_control::open_device_descriptors(), 0);
}

}  // namespace
