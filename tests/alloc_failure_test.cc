// Allocation-failure sweep: every operation that allocates is run with its
// k-th allocation failing, for k = 1, 2, ... until a run completes without
// reaching the chosen allocation. Each run must return the operation's
// failure result with its records left as documented, or succeed with a
// correct result; it must leave no block behind, and the caller's libcrypto
// error queue as it was.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/backend.h"
#include "fake_driver/fake_driver.h"
#include "log_capture.h"
#include "support/alloc_hooks.h"
#include "support/alloc_random.h"
#include "support/alloc_reference.h"
#include "support/error_queue.h"
#include "zul_crypto.h"

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

using Bytes = std::vector<unsigned char>;
using zul_ref::material;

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

  // The log lines of the failed run, for CheckFailure().
  std::vector<std::string> failure_log;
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
  bool complete = false;  // a run with no failure left ended the sweep
};

SweepResult sweep(const std::string& name, Operation& op) {
  zul_test::LogCapture log;
  SweepResult result;
  // A first run settles libcrypto's one-time state (provider and algorithm
  // tables, per-thread state), which is not part of the operation.
  op.Prepare();
  zul_test::push_sentinels();
  zul_alloc::arm(0);
  const bool warm_ok = op.Run();
  zul_alloc::disarm();
  EXPECT_TRUE(zul_test::only_sentinels_left()) << name;
  EXPECT_TRUE(warm_ok) << name << ": fails without any allocation failure";
  if (!warm_ok) return result;
  op.CheckSuccess();

  constexpr long kLimit = 200000;
  for (long k = 1; k <= kLimit; ++k) {
    SCOPED_TRACE(name + ", allocation " + std::to_string(k) + " failing");
    op.Prepare();
    log.clear();
    // The caller's error queue comes out as it went in, whatever failed.
    zul_test::push_sentinels();
    zul_alloc::arm(k);
    const bool ok = op.Run();
    const zul_alloc::Tally tally = zul_alloc::disarm();
    EXPECT_TRUE(zul_test::only_sentinels_left());
    for (const zul_alloc::Block& b : tally.live) {
      if (expected_survivor(b)) continue;
      ADD_FAILURE() << "block of " << b.size << " bytes left behind ("
                    << b.origin << ")";
    }
    if (!tally.failed) {
      EXPECT_TRUE(ok) << "fails although no allocation failed";
      if (ok) op.CheckSuccess();
      result.complete = true;
      break;
    }
    ++result.points;
    if (ok) {
      ++result.tolerated;
      op.CheckSuccess();
    } else {
      ++result.failed;
      op.failure_log = log.texts();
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
    return hashSHA256(out_, reinterpret_cast<const unsigned char*>("abc"), 3) ==
           0;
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
// ECDH.

template <typename Record>
Bytes key_bytes(const Record& r) {
  return Bytes(r.buf, r.buf + (r.len <= sizeof(r.buf) ? r.len : 0));
}

bool all_zero(const Bytes& b) {
  for (unsigned char c : b) {
    if (c != 0) return false;
  }
  return true;
}

// A P-256 KEK pair, made once with the library outside any window.
struct EcdhKek {
  EcdhKek() {
    EXPECT_EQ(ecdh_GenKeyPair(&pub, &priv), 0);
    EXPECT_EQ(zul_ref::p256_public(key_bytes(priv)), key_bytes(pub));
  }
  _kek pub;
  _kek priv;
};

_key plain_key(unsigned len, const std::string& label) {
  _key k;
  memset(&k, 0x3C, sizeof(k));
  k.type = DEK_TYPE_PLAIN;
  k.len = len;
  const Bytes m = material(label, len);
  memcpy(k.buf, m.data(), len);
  return k;
}

template <typename Record>
class EcdhKeyPair : public Operation {
 public:
  using Generate = int (*)(Record*, Record*);
  explicit EcdhKeyPair(Generate generate) : generate_(generate) {}
  void Prepare() override {
    fill(pub_, 0x5C);
    fill(priv_, 0x5C);
    before_ = bytes_of(pub_);
  }
  bool Run() override { return generate_(&pub_, &priv_) == 0; }
  void CheckSuccess() override {
    EXPECT_EQ(pub_.type, KEK_TYPE_ECDH256_PUB);
    EXPECT_EQ(priv_.type, KEK_TYPE_ECDH256_PRIV);
    ASSERT_EQ(pub_.len, 65u);
    ASSERT_GE(priv_.len, 1u);
    ASSERT_LE(priv_.len, 32u);
    EXPECT_EQ(zul_ref::p256_public(key_bytes(priv_)), key_bytes(pub_));
  }
  void CheckFailure() override {
    // Untouched before a pair exists, all zero after.
    const bool untouched =
        bytes_of(pub_) == before_ && bytes_of(priv_) == before_;
    const bool zeroed = all_zero(bytes_of(pub_)) && all_zero(bytes_of(priv_));
    EXPECT_TRUE(untouched || zeroed);
  }

 private:
  Generate generate_;
  Record pub_, priv_;
  Bytes before_;
};

class EcdhWrap : public Operation {
 public:
  explicit EcdhWrap(unsigned dek_len) : dek_(plain_key(dek_len, "sweep dek")) {}
  void Prepare() override {
    fill(edek_, 0x77);
    before_ = bytes_of(edek_);
    dek_before_ = bytes_of(dek_);
  }
  bool Run() override { return ecdh_encryptDEK(&dek_, &edek_, &kek_.pub) == 0; }
  void CheckSuccess() override {
    EXPECT_EQ(edek_.type, DEK_TYPE_ECDH256_ENC);
    EXPECT_EQ(edek_.len, dek_.len <= 47 ? 312u : 344u);
    _key back;
    fill(back, 0);
    ASSERT_EQ(ecdh_decryptEDEK(&edek_, &back, &kek_.priv), 0);
    EXPECT_EQ(back.type, DEK_TYPE_PLAIN);
    EXPECT_EQ(key_bytes(back), key_bytes(dek_));
  }
  void CheckFailure() override {
    EXPECT_EQ(bytes_of(edek_), before_);
    EXPECT_EQ(bytes_of(dek_), dek_before_);
  }

 private:
  EcdhKek kek_;
  _key dek_, edek_;
  Bytes before_, dek_before_;
};

// Unwrapping under a KEK pair made once, for ECDH and DH alike: |wrap|
// makes the record, |unwrap| is swept.
template <typename Kek>
class Unwrap : public Operation {
 public:
  using Fn = int (*)(_key*, _key*, _kek*);
  Unwrap(Fn wrap, Fn unwrap, unsigned dek_len)
      : unwrap_(unwrap), dek_(plain_key(dek_len, "sweep dek")) {
    EXPECT_EQ(wrap(&dek_, &edek_, &kek_.pub), 0);
  }
  void Prepare() override {
    fill(out_, 0x66);
    before_ = bytes_of(out_);
  }
  bool Run() override { return unwrap_(&edek_, &out_, &kek_.priv) == 0; }
  void CheckSuccess() override {
    EXPECT_EQ(out_.type, DEK_TYPE_PLAIN);
    EXPECT_EQ(key_bytes(out_), key_bytes(dek_));
  }
  void CheckFailure() override {
    // Untouched, or marked as a failed decryption.
    const bool untouched = bytes_of(out_) == before_;
    EXPECT_TRUE(untouched || (out_.type == DEK_TYPE_PLAIN &&
                              out_.len == static_cast<uint32_t>(-1)))
        << "type " << out_.type << " len " << out_.len;
  }

 private:
  Fn unwrap_;
  Kek kek_;
  _key dek_, edek_, out_;
  Bytes before_;
};

// Both modes of the shared-secret derivation; the secret is checked against
// the reference agreement.
class EcdhDerive : public Operation {
 public:
  explicit EcdhDerive(bool fresh_pair) : fresh_pair_(fresh_pair) {
    fill(request_, 0x11);
    if (fresh_pair_) {
      request_.type = DEK_TYPE_SS_REQUEST;
    } else {
      // The carried public key is that of a second pair, whose private half
      // gives the reference.
      _kek_short pub, priv;
      EXPECT_EQ(ecdh_gen_keypair(&pub, &priv), 0);
      peer_priv_ = key_bytes(priv);
      request_.type = DEK_TYPE_ECDH256_ENC;
      request_.len = sizeof(_kek_short);
      memcpy(request_.buf, &pub, sizeof(pub));
    }
  }
  void Prepare() override {
    fill(result_, 0x22);
    before_ = bytes_of(result_);
  }
  bool Run() override {
    return ecdh_deriveSS(&request_, &result_,
                         fresh_pair_ ? &kek_.pub : &kek_.priv) == 0;
  }
  void CheckSuccess() override {
    Bytes secret, expected;
    if (fresh_pair_) {
      ASSERT_EQ(result_.type, DEK_TYPE_SS_WITH_PUB);
      ASSERT_EQ(result_.len, 300u);
      _kek_short fresh;
      memcpy(&fresh, result_.buf, sizeof(fresh));
      EXPECT_EQ(fresh.type, KEK_TYPE_ECDH256_PUB);
      expected =
          zul_ref::p256_session_key(key_bytes(kek_.priv), key_bytes(fresh));
      secret.assign(result_.buf + 268, result_.buf + 300);
    } else {
      ASSERT_EQ(result_.type, DEK_TYPE_SS);
      ASSERT_EQ(result_.len, 36u);
      expected = zul_ref::p256_session_key(peer_priv_, key_bytes(kek_.pub));
      secret.assign(result_.buf + 4, result_.buf + 36);
    }
    EXPECT_EQ(expected.size(), 32u);
    EXPECT_EQ(secret, expected);
  }
  void CheckFailure() override { EXPECT_EQ(bytes_of(result_), before_); }

 private:
  bool fresh_pair_;
  EcdhKek kek_;
  Bytes peer_priv_;
  _key request_, result_;
  Bytes before_;
};

// ---------------------------------------------------------------------------
// DH group 14.

Bytes group_prime() {
  DH* dh = get_DH();
  EXPECT_NE(dh, nullptr);
  Bytes p = dh ? zul_ref::dh_prime(dh) : Bytes();
  DH_free(dh);
  return p;
}

// Run() allocates nothing of its own: every allocation in the window is the
// operation's.
class GetDh : public Operation {
 public:
  GetDh() : prime_(group_prime()) {}
  bool Run() override {
    DH* dh = get_DH();
    if (dh == nullptr) return false;
    got_len_ = DH_get0_p(dh) ? BN_bn2bin(DH_get0_p(dh), got_) : 0;
    DH_free(dh);
    return true;
  }
  void CheckSuccess() override {
    EXPECT_EQ(Bytes(got_, got_ + got_len_), prime_);
  }
  void CheckFailure() override {}

 private:
  Bytes prime_;
  unsigned char got_[256];
  size_t got_len_ = 0;
};

class DhKeyPair : public Operation {
 public:
  DhKeyPair() : prime_(group_prime()) {}
  void Prepare() override {
    fill(pub_, 0x5C);
    fill(priv_, 0x5C);
    before_ = bytes_of(pub_);
  }
  bool Run() override { return dh_GenKeyPair(&pub_, &priv_) == 0; }
  void CheckSuccess() override {
    EXPECT_EQ(pub_.type, KEK_TYPE_DH_PUB);
    EXPECT_EQ(priv_.type, KEK_TYPE_DH_PRIV);
    ASSERT_LE(pub_.len, 256u);
    EXPECT_EQ(zul_ref::mod_exp({2}, key_bytes(priv_), prime_), key_bytes(pub_));
  }
  void CheckFailure() override {
    EXPECT_EQ(bytes_of(pub_), before_);
    EXPECT_EQ(bytes_of(priv_), before_);
  }

 private:
  Bytes prime_;
  _kek pub_, priv_;
  Bytes before_;
};

struct DhKek {
  DhKek() { EXPECT_EQ(dh_GenKeyPair(&pub, &priv), 0); }
  _kek pub, priv;
};

class DhWrap : public Operation {
 public:
  DhWrap() : dek_(plain_key(32, "sweep dek")) {}
  void Prepare() override {
    fill(edek_, 0x77);
    before_ = bytes_of(edek_);
  }
  bool Run() override { return dh_encryptDEK(&dek_, &edek_, &kek_.pub) == 0; }
  void CheckSuccess() override {
    EXPECT_EQ(edek_.type, DEK_TYPE_DH_ENC);
    EXPECT_EQ(edek_.len, 312u);
    _key back;
    fill(back, 0);
    ASSERT_EQ(dh_decryptEDEK(&edek_, &back, &kek_.priv), 0);
    EXPECT_EQ(key_bytes(back), key_bytes(dek_));
  }
  void CheckFailure() override { EXPECT_EQ(bytes_of(edek_), before_); }

 private:
  DhKek kek_;
  _key dek_, edek_;
  Bytes before_;
};

// ---------------------------------------------------------------------------
// RSA.

// A fixed random stream makes every run find the same primes, so the runs
// take the same path and the sweep sees the same allocation points.
class RsaKeyPair : public Operation {
 public:
  explicit RsaKeyPair(int bits) : bits_(bits) {}
  void Prepare() override {
    fill(kek_, 0x5C);
    fill(before_, 0x5C);
  }
  // No result: success shows in the record.
  bool Run() override {
    zul_alloc::FixedRandom::restart(kSeed);
    rsa_genKeyPair(&kek_, bits_);
    return memcmp(&kek_, &before_, sizeof(kek_)) != 0;
  }
  void CheckSuccess() override {
    zul_ref::RsaBlob blob;
    ASSERT_TRUE(zul_ref::read_rsa_blob(kek_.buf, kek_.len, &blob));
    EXPECT_EQ(kek_.len, blob.n.size() + blob.d.size() + 4);
    EXPECT_EQ(blob.n.size() * 8, static_cast<size_t>(bits_));
    EXPECT_TRUE(zul_ref::rsa_pair_consistent(blob));
    EXPECT_EQ(kek_.type, 0x5C5C5C5Cu);
  }
  void CheckFailure() override {}  // Run() saw the record unchanged

 private:
  // A seed whose stream reaches two primes early.
  static constexpr uint64_t kSeed = 25;
  zul_alloc::FixedRandom fixed_{kSeed};
  int bits_;
  _kek kek_, before_;
};

// One 2048-bit pair for every RSA case of the binary.
const _kek& rsa_pair() {
  static const _kek* pair = [] {
    _kek* k = new _kek();
    rsa_genKeyPair(k, 2048);
    return k;
  }();
  return *pair;
}

class RsaWrap : public Operation {
 public:
  RsaWrap() : pair_(rsa_pair()), dek_(plain_key(32, "sweep dek")) {}
  void Prepare() override {
    fill(edek_, 0x77);
    before_ = edek_;
  }
  bool Run() override { return rsa_encryptByPub(&dek_, &edek_, &pair_) == 0; }
  void CheckSuccess() override {
    EXPECT_EQ(edek_.type, DEK_TYPE_RSA_ENC);
    EXPECT_EQ(edek_.len, 256u);
    _key back;
    fill(back, 0);
    ASSERT_EQ(rsa_decryptByPair(&edek_, &back, &pair_), 0);
    EXPECT_EQ(key_bytes(back), key_bytes(dek_));
  }
  void CheckFailure() override {
    // A key object or conversion that failed: len 0; the encryption that
    // failed: type 1, len -1. The rest of the record is left alone.
    const bool format = edek_.type == before_.type && edek_.len == 0;
    const bool encryption = edek_.type == DEK_TYPE_RSA_ENC &&
                            edek_.len == static_cast<uint32_t>(-1);
    EXPECT_TRUE(format || encryption)
        << "type " << edek_.type << " len " << edek_.len;
    EXPECT_EQ(Bytes(edek_.buf, edek_.buf + 400),
              Bytes(before_.buf, before_.buf + 400));
  }

 private:
  _kek pair_;
  _key dek_, edek_, before_;
};

class RsaUnwrap : public Operation {
 public:
  RsaUnwrap() : pair_(rsa_pair()), dek_(plain_key(32, "sweep dek")) {
    EXPECT_EQ(rsa_encryptByPub(&dek_, &edek_, &pair_), 0);
  }
  void Prepare() override {
    fill(out_, 0x66);
    before_ = out_;
  }
  bool Run() override { return rsa_decryptByPair(&edek_, &out_, &pair_) == 0; }
  void CheckSuccess() override {
    EXPECT_EQ(out_.type, DEK_TYPE_PLAIN);
    EXPECT_EQ(key_bytes(out_), key_bytes(dek_));
  }
  void CheckFailure() override {
    EXPECT_EQ(out_.len, 0u);
    EXPECT_EQ(out_.type, before_.type);
    EXPECT_EQ(Bytes(out_.buf, out_.buf + 400),
              Bytes(before_.buf, before_.buf + 400));
  }

 private:
  _kek pair_;
  _key dek_, edek_, out_, before_;
};

// ---------------------------------------------------------------------------
// Client context and the kernel path, through the emulated driver.

constexpr int kUser = 5150;

class NewContext : public Operation {
 public:
  NewContext() {
    zul_fake::reset();
    EXPECT_TRUE(zul_fake::add_persona(kUser));
  }
  // The context is released inside the window, after its fields were read,
  // so that what the call allocated is accounted for.
  bool Run() override {
    _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(kUser);
    if (ctx == nullptr) return false;
    fields_ok_ = ctx->userid == kUser && ctx->fd >= 0 &&
                 ctx->ops == &ecdh_ops && ctx->flags == 0;
    descriptors_ = zul_fake::open_device_descriptors();
    free_ZUL_CRYPTO(ctx);
    return true;
  }
  void CheckSuccess() override {
    EXPECT_TRUE(fields_ok_);
    EXPECT_EQ(descriptors_, 1);
    EXPECT_EQ(zul_fake::open_device_descriptors(), 0);
  }
  void CheckFailure() override {
    EXPECT_EQ(zul_fake::open_device_descriptors(), 0);
    EXPECT_EQ(failure_log, std::vector<std::string>{"new_ZUL_CRYPTO failed\n"});
  }

 private:
  bool fields_ok_ = false;
  int descriptors_ = 0;
};

// One context for the kernel-path requests.
class KernelPath : public Operation {
 public:
  enum Kind { kGenerate, kEncrypt, kDecrypt, kAvailable };
  explicit KernelPath(Kind kind) : kind_(kind) {
    zul_fake::reset();
    EXPECT_TRUE(zul_fake::add_persona(kUser));
    ctx_ = new_ZUL_CRYPTO(kUser);
    EXPECT_NE(ctx_, nullptr);
    dek_ = plain_key(32, "kernel dek");
    if (ctx_ != nullptr) {
      EXPECT_GE(encrypt_dek(ctx_, &dek_, &edek_), 0);
    }
  }
  ~KernelPath() override { free_ZUL_CRYPTO(ctx_); }
  void Prepare() override { fill(out_, 0x44); }
  bool Run() override {
    if (ctx_ == nullptr) return false;
    switch (kind_) {
      case kGenerate:
        return generate_dek(&out_) == 0;
      case kEncrypt: {
        _key dek = dek_;
        return encrypt_dek(ctx_, &dek, &out_) >= 0;
      }
      case kDecrypt: {
        _key edek = edek_;
        return decrypt_edek(ctx_, &edek, 0, &out_) == 0;
      }
      case kAvailable:
        return is_kek_available(ctx_, KEK_TYPE_ECDH256_PRIV) == 1;
    }
    return false;
  }
  void CheckSuccess() override {
    switch (kind_) {
      case kGenerate:
        EXPECT_EQ(out_.len, 32u);
        break;
      case kEncrypt: {
        _key back;
        ASSERT_EQ(decrypt_edek(ctx_, &out_, 0, &back), 0);
        EXPECT_EQ(key_bytes(back), key_bytes(dek_));
        break;
      }
      case kDecrypt:
        EXPECT_EQ(key_bytes(out_), key_bytes(dek_));
        break;
      case kAvailable:
        break;
    }
  }
  void CheckFailure() override { ADD_FAILURE() << "no allocation expected"; }

 private:
  Kind kind_;
  _ZUL_CRYPTO* ctx_ = nullptr;
  _key dek_, edek_, out_;
};

// ---------------------------------------------------------------------------

struct Case {
  const char* name;
  std::function<std::unique_ptr<Operation>()> make;
  // Allocation points of libcrypto cannot be reached under BoringSSL; an
  // operation that allocates only there has none to sweep.
  bool libcrypto_only;
  // Runs only when ZUL_LONG_SWEEPS is set: a 2048-bit key generation takes
  // about 0.1 s, and its sweep well over a thousand of them.
  bool long_sweep = false;
};

constexpr bool kLongSweep = true;

// Names the case in gtest messages.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

template <typename T, typename... Args>
std::function<std::unique_ptr<Operation>()> make(Args... args) {
  return [=] { return std::make_unique<T>(args...); };
}

const Case kCases[] = {
    {"aes_encrypt", make<AesEncrypt>(), true},
    {"aes_decrypt", make<AesDecrypt>(), true},
    {"hmacSHA256", make<Hmac>(), true},
    {"hashSHA256", make<Sha256>(), true},
    {"ecdh_GenKeyPair", make<EcdhKeyPair<_kek>>(ecdh_GenKeyPair), true},
    {"ecdh_gen_keypair", make<EcdhKeyPair<_kek_short>>(ecdh_gen_keypair), true},
    {"ecdh_encryptDEK", make<EcdhWrap>(32u), true},
    {"ecdh_encryptDEK_64", make<EcdhWrap>(64u), true},
    {"ecdh_decryptEDEK",
     make<Unwrap<EcdhKek>>(ecdh_encryptDEK, ecdh_decryptEDEK, 32u), true},
    {"ecdh_decryptEDEK_64",
     make<Unwrap<EcdhKek>>(ecdh_encryptDEK, ecdh_decryptEDEK, 64u), true},
    {"ecdh_deriveSS_fresh_pair", make<EcdhDerive>(true), true},
    {"ecdh_deriveSS_given_key", make<EcdhDerive>(false), true},
    {"get_DH", make<GetDh>(), true},
    {"dh_GenKeyPair", make<DhKeyPair>(), true},
    {"dh_encryptDEK", make<DhWrap>(), true},
    {"dh_decryptEDEK", make<Unwrap<DhKek>>(dh_encryptDEK, dh_decryptEDEK, 32u),
     true},
    {"rsa_genKeyPair_1024", make<RsaKeyPair>(1024), true},
    {"rsa_genKeyPair_2048", make<RsaKeyPair>(2048), true, kLongSweep},
    {"rsa_encryptByPub", make<RsaWrap>(), true},
    {"rsa_decryptByPair", make<RsaUnwrap>(), true},
    {"new_ZUL_CRYPTO", make<NewContext>(), false},
    {"generate_dek", make<KernelPath>(KernelPath::kGenerate), true},
    {"encrypt_dek", make<KernelPath>(KernelPath::kEncrypt), false},
    {"decrypt_edek", make<KernelPath>(KernelPath::kDecrypt), false},
    {"is_kek_available", make<KernelPath>(KernelPath::kAvailable), false},
};

class AllocFailure : public ::testing::TestWithParam<Case> {};

TEST_P(AllocFailure, EveryFailurePointIsHandled) {
  const Case& c = GetParam();
  if (c.libcrypto_only && !zul_alloc::libcrypto_hooked()) {
    GTEST_SKIP() << "libcrypto's allocations cannot be intercepted here";
  }
  if (c.long_sweep && getenv("ZUL_LONG_SWEEPS") == nullptr) {
    GTEST_SKIP() << "long sweep; set ZUL_LONG_SWEEPS=1 to run it";
  }
  std::unique_ptr<Operation> op = c.make();
  ASSERT_FALSE(HasFatalFailure());
  const SweepResult r = sweep(c.name, *op);
  EXPECT_TRUE(r.complete) << c.name << ": the sweep stopped before every point";
  RecordProperty("failure_points", static_cast<int>(r.points));
  RecordProperty("failed", static_cast<int>(r.failed));
  RecordProperty("tolerated", static_cast<int>(r.tolerated));
  printf(
      "[ sweep    ] %-22s %4ld failure points, %s: %ld failed"
      " cleanly, %ld tolerated with a correct result\n",
      c.name, r.points, r.complete ? "every one reached" : "STOPPED EARLY",
      r.failed, r.tolerated);
}

INSTANTIATE_TEST_SUITE_P(Operations, AllocFailure, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
