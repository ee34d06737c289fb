// Allocation-failure sweep: every operation that allocates is run with its
// k-th allocation failing, for k = 1, 2, ... until a run completes without
// reaching the chosen allocation. Each run must return the operation's
// failure result with its records left as documented, or succeed with a
// correct result; and it must leave no block behind.

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/backend.h"
#include "support/alloc_hooks.h"
#include "log_capture.h"
#include "zul_crypto.h"

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

using Bytes = std::vector<unsigned char>;

template <typename T>
Bytes bytes_of(const T& v) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&v);
  return Bytes(p, p + sizeof(v));
}

template <typename T>
void fill(T& v, unsigned char c) {
  memset(&v, c, sizeof(v));
}

// One operation under test. Prepare() runs before every attempt, outside
// the window; Run() is the call itself and says whether it reported
// success; the checks add test failures.
class Operation {
 public:
  virtual ~Operation() = default;
  virtual void Prepare() {}
  virtual bool Run() = 0;
  virtual void CheckSuccess() = 0;
  virtual void CheckFailure() = 0;
};

// Blocks that legitimately outlive a window, both reachable from
// libcrypto's global state and released at its cleanup: the per-thread error
// queue keeps the data buffers of the errors a failure raised, and the
// algorithm store caches the outcome of a fetch.
bool expected_survivor(const zul_alloc::Block& b) {
  return b.origin.find("crypto/err/") != std::string::npos ||
         b.origin.find("crypto/property/") != std::string::npos;
}

struct SweepResult {
  long points = 0;     // allocations that were made to fail
  long failed = 0;     // ... where the operation reported failure
  long tolerated = 0;  // ... where it still succeeded, correctly
};

SweepResult sweep(const std::string& name, Operation& op) {
  zul_test::LogCapture log;
  SweepResult result;
  // A first run settles libcrypto's one-time state (provider and algorithm
  // tables, per-thread state), which is not part of the operation.
  op.Prepare();
  zul_alloc::arm(0);
  const bool warm_ok = op.Run();
  zul_alloc::disarm();
  EXPECT_TRUE(warm_ok) << name << ": fails without any allocation failure";
  if (!warm_ok) return result;
  op.CheckSuccess();

  constexpr long kLimit = 200000;
  for (long k = 1; k <= kLimit; ++k) {
    SCOPED_TRACE(name + ", allocation " + std::to_string(k) + " failing");
    op.Prepare();
    log.clear();
    zul_alloc::arm(k);
    const bool ok = op.Run();
    const zul_alloc::Tally tally = zul_alloc::disarm();
    for (const zul_alloc::Block& b : tally.live) {
      if (expected_survivor(b)) continue;
      ADD_FAILURE() << "block of " << b.size << " bytes left behind ("
                    << b.origin << ")";
    }
    if (!tally.failed) {
      EXPECT_TRUE(ok) << "fails although no allocation failed";
      if (ok) op.CheckSuccess();
      break;
    }
    ++result.points;
    if (ok) {
      ++result.tolerated;
      op.CheckSuccess();
    } else {
      ++result.failed;
      op.CheckFailure();
    }
    if (::testing::Test::HasFatalFailure()) break;
  }
  if (__lsan_do_recoverable_leak_check != nullptr) {
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << name << " leaked";
  }
  return result;
}

// ---------------------------------------------------------------------------
// Primitives.

const unsigned char kAesKey[32] = {
    0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
    0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
    0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

class AesEncrypt : public Operation {
 public:
  AesEncrypt() {
    for (size_t i = 0; i < sizeof(plain_); ++i) plain_[i] = 0x30 + i;
  }
  void Prepare() override { fill(out_, 0xEE); }
  bool Run() override {
    unsigned char iv[16] = {};
    unsigned char key[32];
    memcpy(key, kAesKey, sizeof(key));
    result_ = aes_encrypt(plain_, sizeof(plain_), key, iv, out_);
    return result_ >= 0;
  }
  void CheckSuccess() override {
    ASSERT_EQ(result_, 48);
    if (reference_.empty()) {
      reference_.assign(out_, out_ + 48);
      // The reference is checked by decryption.
      unsigned char iv[16] = {};
      unsigned char key[32];
      memcpy(key, kAesKey, sizeof(key));
      unsigned char back[48];
      ASSERT_EQ(aes_decrypt(out_, 48, key, iv, back), 32);
      EXPECT_EQ(Bytes(back, back + 32), Bytes(plain_, plain_ + 32));
    }
    EXPECT_EQ(Bytes(out_, out_ + 48), reference_);
  }
  void CheckFailure() override { EXPECT_EQ(result_, -1); }

 private:
  unsigned char plain_[32];
  unsigned char out_[48];
  int result_ = 0;
  Bytes reference_;
};

class AesDecrypt : public Operation {
 public:
  AesDecrypt() {
    unsigned char iv[16] = {};
    unsigned char key[32];
    memcpy(key, kAesKey, sizeof(key));
    for (size_t i = 0; i < sizeof(plain_); ++i) plain_[i] = 0x41 + i;
    EXPECT_EQ(aes_encrypt(plain_, sizeof(plain_), key, iv, cipher_), 48);
  }
  void Prepare() override { fill(out_, 0xEE); }
  bool Run() override {
    unsigned char iv[16] = {};
    unsigned char key[32];
    memcpy(key, kAesKey, sizeof(key));
    result_ = aes_decrypt(cipher_, sizeof(cipher_), key, iv, out_);
    return result_ >= 0;
  }
  void CheckSuccess() override {
    ASSERT_EQ(result_, 32);
    EXPECT_EQ(Bytes(out_, out_ + 32), Bytes(plain_, plain_ + 32));
  }
  void CheckFailure() override { EXPECT_EQ(result_, -1); }

 private:
  unsigned char plain_[32];
  unsigned char cipher_[48];
  unsigned char out_[48];
  int result_ = 0;
};

// RFC 4231, test case 2.
class Hmac : public Operation {
 public:
  void Prepare() override { fill(out_, 0xEE); }
  bool Run() override {
    static const char kData[] = "what do ya want for nothing?";
    result_ = hmacSHA256(out_, reinterpret_cast<const unsigned char*>(kData),
                         sizeof(kData) - 1,
                         reinterpret_cast<const unsigned char*>("Jefe"), 4);
    return result_ == 0;
  }
  void CheckSuccess() override {
    static const unsigned char kMac[32] = {
        0x5b, 0xdc, 0xc1, 0x46, 0xbf, 0x60, 0x75, 0x4e, 0x6a, 0x04, 0x24,
        0x26, 0x08, 0x95, 0x75, 0xc7, 0x5a, 0x00, 0x3f, 0x08, 0x9d, 0x27,
        0x39, 0x83, 0x9d, 0xec, 0x58, 0xb9, 0x64, 0xec, 0x38, 0x43};
    EXPECT_EQ(Bytes(out_, out_ + 32), Bytes(kMac, kMac + 32));
  }
  void CheckFailure() override { EXPECT_EQ(result_, -1); }

 private:
  unsigned char out_[32];
  int result_ = 0;
};

class Sha256 : public Operation {
 public:
  bool Run() override {
    return hashSHA256(out_, reinterpret_cast<const unsigned char*>("abc"),
                      3) == 0;
  }
  void CheckSuccess() override {
    static const unsigned char kDigest[32] = {
        0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
        0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
        0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    EXPECT_EQ(Bytes(out_, out_ + 32), Bytes(kDigest, kDigest + 32));
  }
  void CheckFailure() override { ADD_FAILURE() << "hashSHA256 failed"; }

 private:
  unsigned char out_[32];
};

// ---------------------------------------------------------------------------

struct Case {
  const char* name;
  std::function<std::unique_ptr<Operation>()> make;
  // Allocation points of libcrypto cannot be reached under BoringSSL; an
  // operation that allocates only there has none to sweep.
  bool libcrypto_only;
};

template <typename T>
std::unique_ptr<Operation> make() {
  return std::make_unique<T>();
}

const Case kCases[] = {
    {"aes_encrypt", make<AesEncrypt>, true},
    {"aes_decrypt", make<AesDecrypt>, true},
    {"hmacSHA256", make<Hmac>, true},
    {"hashSHA256", make<Sha256>, true},
};

class AllocFailure : public ::testing::TestWithParam<Case> {};

TEST_P(AllocFailure, EveryFailurePointIsHandled) {
  const Case& c = GetParam();
  if (c.libcrypto_only && !zul_alloc::libcrypto_hooked()) {
    GTEST_SKIP() << "libcrypto's allocations cannot be intercepted here";
  }
  std::unique_ptr<Operation> op = c.make();
  ASSERT_FALSE(HasFatalFailure());
  const SweepResult r = sweep(c.name, *op);
  RecordProperty("failure_points", static_cast<int>(r.points));
  RecordProperty("failed", static_cast<int>(r.failed));
  RecordProperty("tolerated", static_cast<int>(r.tolerated));
  printf("[ sweep    ] %-22s %4ld failure points, all exercised: %ld failed"
         " cleanly, %ld tolerated with a correct result\n",
         c.name, r.points, r.failed, r.tolerated);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, AllocFailure, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<Case>& param) {
      return std::string(param.param.name);
    });

}  // namespace
