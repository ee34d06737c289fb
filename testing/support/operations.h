// SPDX-License-Identifier: Apache-2.0
// The library's operations as the reliability tests drive them, each
// described once: how its inputs are made, the call, what a success and a
// failure must leave, and the secrets it handles. The allocation sweep
// (support/allocation_failures.h) runs an operation with allocations
// refused; the residue scan (tests/secret_residue_test.cc) watches its call
// for secrets left behind.
//
// An operation is made fresh for each watched call, under the fixed random
// stream kSetupSeed; a sweep makes it once. Header only: it calls the
// library's internal functions, which only the test executables link.

#ifndef ZUL_TESTING_SUPPORT_OPERATIONS_H_
#define ZUL_TESTING_SUPPORT_OPERATIONS_H_

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/backend.h"
#include "common/wipe.h"
#include "fake_driver/fake_driver.h"
#include "pubkey/ecdh_internal.h"
#include "support/allocation_interposer.h"
#include "support/bytes.h"
#include "support/fixed_random.h"
#include "support/library_keys.h"
#include "support/oracles.h"
#include "zul_crypto.h"

namespace zul_test {

// How the allocation sweep refuses allocations: only the k-th one, or the
// k-th and every one after it.
enum class FailureMode { kOnlyTheKth, kEveryOneFromTheKth };

// The inputs of a watched call are drawn from the first stream; the call,
// and whatever RegisterSecrets() learns of it in advance, from the second.
constexpr uint64_t kSetupSeed = 0x5E7;
constexpr uint64_t kCallSeed = 0x5EC12E7;

class Operation {
 public:
  virtual ~Operation() = default;
  // Before every attempt, outside any window: resets the outputs.
  virtual void Prepare() {}
  // The call itself; true when it reported success.
  virtual bool Run() = 0;
  // Add test failures unless the outputs are those of a success, or of a
  // failure as documented.
  virtual void CheckSuccess() = 0;
  virtual void CheckFailure() = 0;

  // Registers the secrets the call will handle, before it (learning from
  // the fixed stream kCallSeed what the call will draw).
  virtual void RegisterSecrets() {}
  // Registers the secrets only the outputs reveal, after the call.
  virtual void RegisterRevealedSecrets() {}
  // Wipes the caller's copies of secrets in the outputs, as a careful
  // caller does.
  virtual void WipeOutputs() {}
  // True for a call that must draw from libcrypto's own generator.
  virtual bool draws_system_random() const { return false; }
  // False when the fixed stream did not reproduce what RegisterSecrets()
  // learned.
  virtual bool consistent() const { return true; }

  // Set by the sweep: how allocations were refused, and the log lines of
  // the failed run, for CheckFailure().
  FailureMode failure_mode = FailureMode::kOnlyTheKth;
  std::vector<std::string> failure_log;
};

using OperationFactory = std::function<std::unique_ptr<Operation>()>;

template <typename T, typename... Args>
OperationFactory make(Args... args) {
  return [=] { return std::make_unique<T>(args...); };
}

// ---------------------------------------------------------------------------
// Shared pieces.

inline void secret(const std::string& name, const Bytes& bytes) {
  zul_alloc::add_secret(name, bytes);
}

inline void secret(const std::string& name, const uint8_t* p, size_t len) {
  zul_alloc::add_secret(name, Bytes(p, p + len));
}

// A plain DEK of |len| bytes of material, the rest of the record 0x3C.
inline _key plain_key(unsigned len, const std::string& label) {
  _key k;
  memset(&k, 0x3C, sizeof(k));
  k.type = DEK_TYPE_PLAIN;
  k.len = len;
  const Bytes m = material(label, len);
  memcpy(k.buf, m.data(), len);
  return k;
}

inline KekPair ecdh_kek_pair() {
  KekPair p;
  EXPECT_EQ(ecdh_GenKeyPair(&p.pub, &p.priv), 0);
  EXPECT_EQ(p256_public(content_or_empty(p.priv)), content_or_empty(p.pub));
  return p;
}

inline KekPair dh_kek_pair() {
  KekPair p;
  EXPECT_EQ(dh_GenKeyPair(&p.pub, &p.priv), 0);
  return p;
}

// The pair a key generation or wrap will draw first from kCallSeed.
inline KekPair learn_pair(int (*generate)(_kek*, _kek*)) {
  KekPair probe{};
  if (!zul_alloc::FixedRandom::available()) return probe;
  zul_alloc::FixedRandom::restart(kCallSeed);
  EXPECT_EQ(generate(&probe.pub, &probe.priv), 0);
  return probe;
}

// Registers the secrets of an ECDH agreement of |d| with the point |q|:
// the shared x coordinate and its digest, the session key.
inline void ecdh_agreement_secrets(const std::string& what, const Bytes& d,
                                   const Bytes& q) {
  const Bytes x = ecdh_shared_x(q, d);
  if (x.empty()) return;
  secret(what + " shared secret", x);
  secret(what + " session key", sha256(x));
}

// Registers the secrets of the DH agreement of exponent |x| with |y|: the
// shared secret z and the session key, its first 32 bytes.
inline void dh_agreement_secrets(const std::string& what, const Bytes& x,
                                 const Bytes& y) {
  const Bytes z = mod_exp(y, x, bn_bytes(group14_prime()));
  if (z.size() < 32) return;
  secret(what + " shared secret", z);
  secret(what + " session key", Bytes(z.begin(), z.begin() + 32));
}

// The ephemeral public key stored in a wrapped DEK of either payload: the
// 312-byte one of DH and ECDH records, or the 344-byte one of ECDH records.
inline Bytes stored_public_key(const _key& edek) {
  uint32_t dpub_len;
  memcpy(&dpub_len, edek.buf + 4, 4);
  const size_t at = edek.len == sizeof(dh_payload64)
                        ? offsetof(dh_payload64, dpub)
                        : offsetof(dh_payload, dpub);
  if (dpub_len > 256) return {};
  return Bytes(edek.buf + at, edek.buf + at + dpub_len);
}

// ---------------------------------------------------------------------------
// Primitives.

class AesEncrypt : public Operation {
 public:
  AesEncrypt()
      : key_(material("operation aes key", 32)),
        plain_(material("operation dek", 32)) {}
  void Prepare() override { fill(out_, 0xEE); }
  bool Run() override {
    unsigned char iv[16] = {};
    result_ = aes_encrypt(plain_.data(), 32, key_.data(), iv, out_);
    return result_ >= 0;
  }
  void CheckSuccess() override {
    ASSERT_EQ(result_, 48);
    if (reference_.empty()) {
      reference_.assign(out_, out_ + 48);
      // The reference is checked by decryption.
      unsigned char iv[16] = {};
      unsigned char back[48];
      ASSERT_EQ(aes_decrypt(out_, 48, key_.data(), iv, back), 32);
      EXPECT_EQ(Bytes(back, back + 32), plain_);
    }
    EXPECT_EQ(Bytes(out_, out_ + 48), reference_);
    EXPECT_EQ(Bytes(out_, out_ + 48), aes_cbc_encrypt(key_, plain_));
  }
  void CheckFailure() override { EXPECT_EQ(result_, -1); }
  void RegisterSecrets() override {
    secret("AES key", key_);
    secret("DEK", plain_);
  }

 private:
  Bytes key_, plain_;
  unsigned char out_[48];
  int result_ = 0;
  Bytes reference_;
};

// |damaged|: the last block is altered, so that the padding check fails
// after the first two blocks have decrypted to DEK bytes.
class AesDecrypt : public Operation {
 public:
  explicit AesDecrypt(bool damaged = false)
      : damaged_(damaged),
        key_(material("operation aes key", 32)),
        plain_(material("operation dek", 32)) {
    unsigned char iv[16] = {};
    Bytes in = plain_;
    EXPECT_EQ(aes_encrypt(in.data(), 32, key_.data(), iv, cipher_), 48);
    if (damaged_) cipher_[47] ^= 0x01;
  }
  void Prepare() override { fill(out_, 0xEE); }
  bool Run() override {
    unsigned char iv[16] = {};
    result_ = aes_decrypt(cipher_, sizeof(cipher_), key_.data(), iv, out_);
    return result_ >= 0;
  }
  void CheckSuccess() override {
    EXPECT_FALSE(damaged_) << "a damaged record decrypted";
    ASSERT_EQ(result_, 32);
    EXPECT_EQ(Bytes(out_, out_ + 32), plain_);
  }
  void CheckFailure() override { EXPECT_EQ(result_, -1); }
  void RegisterSecrets() override {
    secret("AES key", key_);
    secret("DEK", plain_);
  }
  // The caller's output buffer is the caller's to wipe.
  void WipeOutputs() override { zul::wipe(out_, sizeof(out_)); }

 private:
  bool damaged_;
  Bytes key_, plain_;
  unsigned char cipher_[48];
  unsigned char out_[48];
  int result_ = 0;
};

// HMAC-SHA-256 of |data| under |key|; |expected|, when given, is the
// published MAC.
class Hmac : public Operation {
 public:
  Hmac(Bytes key, Bytes data, Bytes expected = {})
      : key_(std::move(key)),
        data_(std::move(data)),
        expected_(std::move(expected)) {}
  void Prepare() override { fill(out_, 0xEE); }
  bool Run() override {
    result_ = hmacSHA256(out_, data_.data(), data_.size(), key_.data(),
                         static_cast<unsigned>(key_.size()));
    return result_ == 0;
  }
  void CheckSuccess() override {
    if (!expected_.empty()) {
      EXPECT_EQ(Bytes(out_, out_ + 32), expected_);
    }
    EXPECT_EQ(Bytes(out_, out_ + 32), hmac_sha256(key_, data_));
  }
  void CheckFailure() override { EXPECT_EQ(result_, -1); }
  void RegisterSecrets() override {
    secret("HMAC key", key_);
    if (key_.size() > 64) secret("hashed HMAC key", sha256(key_));
  }

 private:
  Bytes key_, data_, expected_;
  unsigned char out_[32];
  int result_ = 0;
};

// SHA-256 of |input|; |expected|, when given, is the published digest.
class Sha256 : public Operation {
 public:
  explicit Sha256(Bytes input, Bytes expected = {})
      : input_(std::move(input)), expected_(std::move(expected)) {}
  bool Run() override {
    return hashSHA256(out_, input_.data(), input_.size()) == 0;
  }
  void CheckSuccess() override {
    if (!expected_.empty()) {
      EXPECT_EQ(Bytes(out_, out_ + 32), expected_);
    }
    EXPECT_EQ(Bytes(out_, out_ + 32), sha256(input_));
  }
  void CheckFailure() override { ADD_FAILURE() << "hashSHA256 failed"; }
  void RegisterSecrets() override {
    secret("hashed secret", input_);
    secret("its digest", sha256(input_));
  }
  void WipeOutputs() override { zul::wipe(out_, sizeof(out_)); }

 private:
  Bytes input_, expected_;
  unsigned char out_[32];
};

// |system_random|: drawn from libcrypto's own generator, so that the DEK is
// known only once the call returns.
class GenerateDek : public Operation {
 public:
  explicit GenerateDek(bool system_random = false)
      : system_random_(system_random) {}
  bool draws_system_random() const override { return system_random_; }
  void Prepare() override { fill(dek_, 0x44); }
  bool Run() override { return generate_dek(&dek_) == 0; }
  void CheckSuccess() override { EXPECT_EQ(dek_.len, 32u); }
  void CheckFailure() override { ADD_FAILURE() << "no allocation expected"; }
  void RegisterSecrets() override {
    // The generator's next 32 bytes are the DEK.
    if (system_random_ || !zul_alloc::FixedRandom::available()) return;
    _key probe;
    memset(&probe, 0, sizeof(probe));
    zul_alloc::FixedRandom::restart(kCallSeed);
    ASSERT_EQ(generate_dek(&probe), 0);
    secret("generated DEK", probe.buf, 32);
    known_ = true;
  }
  void RegisterRevealedSecrets() override {
    // Without a fixed stream the DEK is known only now; the stack scan
    // still sees it.
    if (!known_ && dek_.len == 32) secret("generated DEK", dek_.buf, 32);
  }
  void WipeOutputs() override { zul::wipe_object(dek_); }

 private:
  bool system_random_;
  bool known_ = false;
  _key dek_;
};

// ---------------------------------------------------------------------------
// ECDH.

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
    EXPECT_EQ(p256_public(content_or_empty(priv_)), content_or_empty(pub_));
  }
  void CheckFailure() override {
    // Untouched before a pair exists, all zero after.
    const bool untouched =
        bytes_of(pub_) == before_ && bytes_of(priv_) == before_;
    const bool zeroed = all_zero(bytes_of(pub_)) && all_zero(bytes_of(priv_));
    EXPECT_TRUE(untouched || zeroed);
  }
  void RegisterSecrets() override {
    learned_ = content_or_empty(learn_pair(ecdh_GenKeyPair).priv);
    if (!learned_.empty()) secret("private scalar", learned_);
  }
  void RegisterRevealedSecrets() override {
    if (priv_.type != KEK_TYPE_ECDH256_PRIV) return;
    const Bytes d = content_or_empty(priv_);
    if (!d.empty()) secret("private scalar", d);
    if (!learned_.empty() && !d.empty()) consistent_ = d == learned_;
  }
  bool consistent() const override { return consistent_; }

 private:
  Generate generate_;
  Record pub_, priv_;
  Bytes before_, learned_;
  bool consistent_ = true;
};

class EcdhWrap : public Operation {
 public:
  explicit EcdhWrap(unsigned dek_len)
      : kek_(ecdh_kek_pair()), dek_(plain_key(dek_len, "operation ecdh dek")) {}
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
    EXPECT_EQ(content_or_empty(back), content_or_empty(dek_));
  }
  void CheckFailure() override {
    EXPECT_EQ(bytes_of(edek_), before_);
    EXPECT_EQ(bytes_of(dek_), dek_before_);
  }
  void RegisterSecrets() override {
    secret("DEK", content_or_empty(dek_));
    const KekPair eph = learn_pair(ecdh_GenKeyPair);
    learned_pub_ = content_or_empty(eph.pub);
    if (!learned_pub_.empty()) {
      const Bytes d = content_or_empty(eph.priv);
      secret("ephemeral scalar", d);
      ecdh_agreement_secrets("wrap", d, content_or_empty(kek_.pub));
    }
  }
  void RegisterRevealedSecrets() override {
    if (edek_.type != DEK_TYPE_ECDH256_ENC) return;
    const Bytes dpub = stored_public_key(edek_);
    ecdh_agreement_secrets("wrap", content_or_empty(kek_.priv), dpub);
    if (!learned_pub_.empty()) consistent_ = dpub == learned_pub_;
  }
  bool consistent() const override { return consistent_; }

 private:
  KekPair kek_;
  _key dek_, edek_;
  Bytes before_, dek_before_, learned_pub_;
  bool consistent_ = true;
};

// The two key-agreement schemes, for the operations they share.
struct AgreementScheme {
  int (*generate)(_kek* pub, _kek* priv);
  int (*wrap)(_key* dek, _key* edek, _kek* kek);
  int (*unwrap)(_key* edek, _key* dek, _kek* kek);
  // Registers the secrets of the agreement of a private KEK's content with
  // a wrapped record's stored public value.
  void (*agreement_secrets)(const _kek& priv, const _key& edek);
};

inline const AgreementScheme kEcdhAgreement = {
    ecdh_GenKeyPair, ecdh_encryptDEK, ecdh_decryptEDEK,
    [](const _kek& priv, const _key& edek) {
      ecdh_agreement_secrets("unwrap", content_or_empty(priv),
                             stored_public_key(edek));
    }};

inline const AgreementScheme kDhAgreement = {
    dh_GenKeyPair, dh_encryptDEK, dh_decryptEDEK,
    [](const _kek& priv, const _key& edek) {
      dh_agreement_secrets("unwrap", content_or_empty(priv),
                           stored_public_key(edek));
    }};

// What the unwrapping operations share: |unwrap| (the scheme's decryptEDEK)
// opens the wrapped record edek_ into out_, all 0x66 before each run, with
// the private KEK used(); a success must give back dek_, and is wrong unless
// |right_key| (|other_key| names the key used otherwise).
class UnwrapOperation : public Operation {
 public:
  void Prepare() override {
    fill(out_, 0x66);
    before_ = out_;
  }
  bool Run() override {
    result_ = unwrap_(&edek_, &out_, &used());
    return result_ == 0;
  }
  void CheckSuccess() override {
    EXPECT_TRUE(right_key_) << "unwrapped under " << other_key_;
    EXPECT_EQ(out_.type, DEK_TYPE_PLAIN);
    EXPECT_EQ(content_or_empty(out_), content_or_empty(dek_));
  }
  void WipeOutputs() override { zul::wipe_object(out_); }

 protected:
  UnwrapOperation(int (*unwrap)(_key* edek, _key* dek, _kek* kek),
                  bool right_key, const char* other_key, const _key& dek)
      : unwrap_(unwrap),
        right_key_(right_key),
        other_key_(other_key),
        dek_(dek) {}
  virtual _kek& used() = 0;

  int (*unwrap_)(_key* edek, _key* dek, _kek* kek);
  bool right_key_;
  const char* other_key_;
  _key dek_, edek_{}, out_, before_;
  int result_ = 0;
};

// Unwrapping under a KEK pair made once, for ECDH and DH alike; with
// |right_key| false, under the private KEK of another pair.
class Unwrap : public UnwrapOperation {
 public:
  Unwrap(const AgreementScheme& scheme, unsigned dek_len, bool right_key = true)
      : UnwrapOperation(scheme.unwrap, right_key, "another pair's key",
                        plain_key(dek_len, "operation unwrapped dek")),
        scheme_(scheme) {
    EXPECT_EQ(scheme_.generate(&kek_.pub, &kek_.priv), 0);
    _key dek = dek_;
    EXPECT_EQ(scheme_.wrap(&dek, &edek_, &kek_.pub), 0);
    if (!right_key) {
      other_priv_ =
          private_kek_refusing(scheme_.generate, scheme_.unwrap, edek_);
    }
  }
  void CheckFailure() override {
    EXPECT_EQ(result_, -1);
    // Marked as a failed decryption; with only one allocation refused the
    // record may also be left untouched.
    const bool marked =
        out_.type == DEK_TYPE_PLAIN && out_.len == static_cast<uint32_t>(-1);
    const bool untouched = bytes_of(out_) == bytes_of(before_);
    if (failure_mode == FailureMode::kEveryOneFromTheKth) {
      EXPECT_TRUE(marked) << "type " << out_.type << " len " << out_.len;
    } else {
      EXPECT_TRUE(untouched || marked)
          << "type " << out_.type << " len " << out_.len;
    }
  }
  void RegisterSecrets() override {
    secret("DEK", content_or_empty(dek_));
    secret("private KEK", content_or_empty(used()));
    scheme_.agreement_secrets(used(), edek_);
  }

 private:
  _kek& used() override { return right_key_ ? kek_.priv : other_priv_; }

  const AgreementScheme& scheme_;
  KekPair kek_;
  _kek other_priv_{};
};

// Both modes of the shared-secret derivation; the secret is checked against
// the reference agreement.
class EcdhDerive : public Operation {
 public:
  explicit EcdhDerive(bool fresh_pair)
      : fresh_pair_(fresh_pair), kek_(ecdh_kek_pair()) {
    fill(request_, 0x11);
    if (fresh_pair_) {
      request_.type = DEK_TYPE_SS_REQUEST;
    } else {
      // The carried public key is that of a second pair, whose private half
      // gives the reference.
      _kek_short pub, priv;
      EXPECT_EQ(ecdh_gen_keypair(&pub, &priv), 0);
      peer_pub_ = content_or_empty(pub);
      peer_priv_ = content_or_empty(priv);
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
    Bytes secret_bytes, expected;
    if (fresh_pair_) {
      ASSERT_EQ(result_.type, DEK_TYPE_SS_WITH_PUB);
      ASSERT_EQ(result_.len, 300u);
      _kek_short fresh;
      memcpy(&fresh, result_.buf, sizeof(fresh));
      EXPECT_EQ(fresh.type, KEK_TYPE_ECDH256_PUB);
      expected = ecdh_session_key(content_or_empty(fresh),
                                  content_or_empty(kek_.priv));
      secret_bytes.assign(result_.buf + 268, result_.buf + 300);
    } else {
      ASSERT_EQ(result_.type, DEK_TYPE_SS);
      ASSERT_EQ(result_.len, 36u);
      expected = ecdh_session_key(content_or_empty(kek_.pub), peer_priv_);
      secret_bytes.assign(result_.buf + 4, result_.buf + 36);
    }
    EXPECT_EQ(expected.size(), 32u);
    EXPECT_EQ(secret_bytes, expected);
  }
  void CheckFailure() override { EXPECT_EQ(bytes_of(result_), before_); }
  void RegisterSecrets() override {
    if (fresh_pair_) {
      const KekPair eph = learn_pair(ecdh_GenKeyPair);
      learned_pub_ = content_or_empty(eph.pub);
      if (!learned_pub_.empty()) {
        const Bytes d = content_or_empty(eph.priv);
        secret("ephemeral scalar", d);
        ecdh_agreement_secrets("derived", d, content_or_empty(kek_.pub));
      }
    } else {
      secret("private KEK", content_or_empty(kek_.priv));
      ecdh_agreement_secrets("derived", content_or_empty(kek_.priv), peer_pub_);
    }
  }
  void RegisterRevealedSecrets() override {
    if (!fresh_pair_ || result_.type != DEK_TYPE_SS_WITH_PUB) return;
    _kek_short fresh;
    memcpy(&fresh, result_.buf, sizeof(fresh));
    ecdh_agreement_secrets("derived", content_or_empty(kek_.priv),
                           content_or_empty(fresh));
    if (!learned_pub_.empty()) {
      consistent_ = content_or_empty(fresh) == learned_pub_;
    }
  }
  bool consistent() const override { return consistent_; }

 private:
  bool fresh_pair_;
  KekPair kek_;
  Bytes peer_pub_, peer_priv_, learned_pub_;
  _key request_, result_;
  Bytes before_;
  bool consistent_ = true;
};

// Loading a stored private scalar into a key object, the first step of
// every agreement under a private KEK, on its own: in a whole operation the
// frames of the later steps cover what this one leaves below the caller.
class EcdhLoadScalar : public Operation {
 public:
  EcdhLoadScalar() : scalar_(content_or_empty(ecdh_kek_pair().priv)) {}
  void Prepare() override {
    ctx_.reset(BN_CTX_new());
    key_.reset(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    ASSERT_TRUE(ctx_ && key_);
  }
  bool Run() override {
    return zul::ecdh_setDPri(ctx_.get(), scalar_.data(),
                             static_cast<int>(scalar_.size()), key_.get()) == 0;
  }
  void CheckSuccess() override {
    const BIGNUM* d = EC_KEY_get0_private_key(key_.get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(bn_bytes(d), scalar_);
  }
  void CheckFailure() override {
    EXPECT_EQ(EC_KEY_get0_private_key(key_.get()), nullptr);
  }
  void RegisterSecrets() override { secret("private KEK", scalar_); }
  // The key object is the caller's; it clears its scalar when released.
  void WipeOutputs() override { key_.reset(); }

 private:
  Bytes scalar_;
  zul::BnCtxPtr ctx_;
  zul::EcKeyPtr key_;
};

// ---------------------------------------------------------------------------
// DH group 14.

inline Bytes library_group_prime() {
  zul::DhPtr dh(get_DH());
  EXPECT_TRUE(dh != nullptr);
  return dh ? prime_of(dh.get()) : Bytes();
}

// Run() allocates nothing of its own: every allocation in the window is the
// operation's.
class GetDh : public Operation {
 public:
  GetDh() : prime_(library_group_prime()) {}
  bool Run() override {
    DH* dh = get_DH();
    if (dh == nullptr) return false;
    got_len_ = DH_get0_p(dh) ? BN_bn2bin(DH_get0_p(dh), got_) : 0;
    DH_free(dh);
    return true;
  }
  void CheckSuccess() override {
    EXPECT_EQ(Bytes(got_, got_ + got_len_), prime_);
    EXPECT_EQ(prime_, bn_bytes(group14_prime()));
  }
  void CheckFailure() override {}

 private:
  Bytes prime_;
  unsigned char got_[256];
  size_t got_len_ = 0;
};

class DhKeyPair : public Operation {
 public:
  DhKeyPair() : prime_(library_group_prime()) {}
  void Prepare() override {
    fill(pub_, 0xA5);
    fill(priv_, 0x5A);
    pub_before_ = bytes_of(pub_);
    priv_before_ = bytes_of(priv_);
  }
  bool Run() override {
    result_ = dh_GenKeyPair(&pub_, &priv_);
    return result_ == 0;
  }
  void CheckSuccess() override {
    EXPECT_EQ(pub_.type, KEK_TYPE_DH_PUB);
    EXPECT_EQ(priv_.type, KEK_TYPE_DH_PRIV);
    ASSERT_LE(pub_.len, 256u);
    EXPECT_EQ(mod_exp({2}, content_or_empty(priv_), prime_),
              content_or_empty(pub_));
  }
  void CheckFailure() override {
    EXPECT_EQ(result_, -1);
    EXPECT_EQ(bytes_of(pub_), pub_before_);
    EXPECT_EQ(bytes_of(priv_), priv_before_);
  }
  void RegisterSecrets() override {
    learned_ = content_or_empty(learn_pair(dh_GenKeyPair).priv);
    if (!learned_.empty()) secret("private exponent", learned_);
  }
  void RegisterRevealedSecrets() override {
    if (priv_.type != KEK_TYPE_DH_PRIV) return;
    secret("private exponent", content_or_empty(priv_));
    if (!learned_.empty()) consistent_ = content_or_empty(priv_) == learned_;
  }
  bool consistent() const override { return consistent_; }

 private:
  Bytes prime_;
  _kek pub_, priv_;
  Bytes pub_before_, priv_before_, learned_;
  int result_ = 0;
  bool consistent_ = true;
};

class DhWrap : public Operation {
 public:
  DhWrap() : kek_(dh_kek_pair()), dek_(plain_key(32, "operation dh dek")) {}
  void Prepare() override {
    fill(edek_, 0xC3);
    before_ = bytes_of(edek_);
  }
  bool Run() override {
    result_ = dh_encryptDEK(&dek_, &edek_, &kek_.pub);
    return result_ == 0;
  }
  void CheckSuccess() override {
    EXPECT_EQ(edek_.type, DEK_TYPE_DH_ENC);
    EXPECT_EQ(edek_.len, 312u);
    _key back;
    fill(back, 0);
    ASSERT_EQ(dh_decryptEDEK(&edek_, &back, &kek_.priv), 0);
    EXPECT_EQ(content_or_empty(back), content_or_empty(dek_));
    EXPECT_EQ(memcmp(back.buf, dek_.buf, 32), 0);
  }
  void CheckFailure() override {
    EXPECT_EQ(result_, -1);
    EXPECT_EQ(bytes_of(edek_), before_);
  }
  void RegisterSecrets() override {
    secret("DEK", content_or_empty(dek_));
    const KekPair eph = learn_pair(dh_GenKeyPair);
    learned_pub_ = content_or_empty(eph.pub);
    if (!learned_pub_.empty()) {
      secret("ephemeral exponent", content_or_empty(eph.priv));
      dh_agreement_secrets("wrap", content_or_empty(eph.priv),
                           content_or_empty(kek_.pub));
    }
  }
  void RegisterRevealedSecrets() override {
    if (edek_.type != DEK_TYPE_DH_ENC) return;
    const Bytes dpub = stored_public_key(edek_);
    dh_agreement_secrets("wrap", content_or_empty(kek_.priv), dpub);
    if (!learned_pub_.empty()) consistent_ = dpub == learned_pub_;
  }
  bool consistent() const override { return consistent_; }

 private:
  KekPair kek_;
  _key dek_, edek_;
  Bytes before_, learned_pub_;
  int result_ = 0;
  bool consistent_ = true;
};

// ---------------------------------------------------------------------------
// RSA.

// Registers the private exponent and the primes of the pair in |kek|.
inline void rsa_pair_secrets(const _kek& kek) {
  RsaBlob blob;
  if (!read_rsa_blob(kek.buf, kek.len, &blob)) return;
  secret("private exponent", blob.d);
  Bytes p, q;
  if (rsa_factor(blob, &p, &q)) {
    secret("prime p", p);
    secret("prime q", q);
  }
}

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
    RsaBlob blob;
    ASSERT_TRUE(read_rsa_blob(kek_.buf, kek_.len, &blob));
    EXPECT_EQ(kek_.len, blob.n.size() + blob.d.size() + 4);
    EXPECT_EQ(blob.n.size() * 8, static_cast<size_t>(bits_));
    EXPECT_TRUE(rsa_pair_consistent(blob));
    EXPECT_EQ(kek_.type, 0x5C5C5C5Cu);
  }
  void CheckFailure() override { EXPECT_EQ(bytes_of(kek_), bytes_of(before_)); }
  void RegisterSecrets() override {
    if (!zul_alloc::FixedRandom::available()) return;
    fill(learned_, 0);
    zul_alloc::FixedRandom::restart(kSeed);
    rsa_genKeyPair(&learned_, bits_);
    ASSERT_NE(learned_.len, 0u);
    rsa_pair_secrets(learned_);
  }
  void RegisterRevealedSecrets() override {
    if (memcmp(&kek_, &before_, sizeof(kek_)) == 0) return;
    rsa_pair_secrets(kek_);
    if (learned_.len != 0) {
      consistent_ = memcmp(kek_.buf, learned_.buf, kek_.len) == 0;
    }
  }
  bool consistent() const override { return consistent_; }

 private:
  // A seed whose stream reaches two primes early.
  static constexpr uint64_t kSeed = 25;
  zul_alloc::FixedRandom fixed_{kSeed};
  int bits_;
  _kek kek_, before_, learned_{};
  bool consistent_ = true;
};

// Two 2048-bit pairs made once for the binary: the first for every RSA
// operation, the second as another pair's key.
inline const _kek& rsa_pair(int which = 0) {
  static const _kek* pairs = [] {
    _kek* k = new _kek[2]();
    rsa_genKeyPair(&k[0], 2048);
    rsa_genKeyPair(&k[1], 2048);
    return k;
  }();
  return pairs[which];
}

// The public-key record of a pair, made by the library.
inline _kek rsa_public_record(const _kek& pair) {
  _kek pair_copy = pair;
  _kek pub = filled<_kek>(0);
  pub.len = KEK_MAXLEN;
  rsa_getPublicKey(&pair_copy, &pub);
  return pub;
}

// The 256-byte block of a wrapped record, opened with the oracle.
inline Bytes rsa_open_block(const _key& edek, const _kek& pair) {
  RsaBlob blob;
  Bytes block(256, 0);
  if (!read_rsa_blob(pair.buf, pair.len, &blob) ||
      !rsa_power(edek.buf, 256, blob.n.data(), blob.n.size(), blob.d.data(),
                 blob.d.size(), block.data(), block.size())) {
    return {};
  }
  return block;
}

// Wraps under the pair itself, or with |public_record| under its public-key
// record.
class RsaWrap : public Operation {
 public:
  explicit RsaWrap(bool public_record = false)
      : kek_(public_record ? rsa_public_record(rsa_pair()) : rsa_pair()),
        kek_before_(kek_),
        dek_(plain_key(32, "operation rsa dek")) {}
  void Prepare() override {
    fill(edek_, 0xB7);
    before_ = edek_;
  }
  bool Run() override {
    result_ = rsa_encryptByPub(&dek_, &edek_, &kek_);
    return result_ == 0;
  }
  void CheckSuccess() override {
    EXPECT_EQ(bytes_of(kek_), bytes_of(kek_before_));
    EXPECT_EQ(edek_.type, DEK_TYPE_RSA_ENC);
    EXPECT_EQ(edek_.len, 256u);
    _key back;
    fill(back, 0);
    _kek pair = rsa_pair();
    ASSERT_EQ(rsa_decryptByPair(&edek_, &back, &pair), 0);
    EXPECT_EQ(content_or_empty(back), content_or_empty(dek_));
    // The block: marker, a zero byte, the DEK's length, the DEK, zeros.
    Bytes block(256, 0);
    memcpy(block.data(), "ZULK", 4);
    block[5] = 32;
    memcpy(block.data() + 6, dek_.buf, 32);
    EXPECT_EQ(rsa_open_block(edek_, rsa_pair()), block);
  }
  void CheckFailure() override {
    EXPECT_EQ(result_, -1);
    EXPECT_EQ(bytes_of(kek_), bytes_of(kek_before_));
    // A key object or conversion that failed: len 0; the encryption that
    // failed: type 1, len -1. The rest of the record is left alone.
    const bool format = edek_.type == before_.type && edek_.len == 0;
    const bool encryption = edek_.type == DEK_TYPE_RSA_ENC &&
                            edek_.len == static_cast<uint32_t>(-1);
    EXPECT_TRUE(format || encryption)
        << "type " << edek_.type << " len " << edek_.len;
    EXPECT_EQ(Bytes(edek_.buf, edek_.buf + DEK_MAXLEN),
              Bytes(before_.buf, before_.buf + DEK_MAXLEN));
    EXPECT_TRUE(all_bytes(edek_.buf, DEK_MAXLEN, 0xB7));
  }
  void RegisterSecrets() override { secret("DEK", content_or_empty(dek_)); }

 private:
  _kek kek_, kek_before_;
  _key dek_, edek_, before_;
  int result_ = 0;
};

// Unwrapping under the pair; with |right_key| false, under the second pair.
class RsaUnwrap : public UnwrapOperation {
 public:
  explicit RsaUnwrap(bool right_key = true)
      : UnwrapOperation(rsa_decryptByPair, right_key, "another pair",
                        plain_key(32, "operation rsa dek")),
        pair_(rsa_pair(right_key ? 0 : 1)) {
    _kek pub = rsa_public_record(rsa_pair(0));
    _key dek = dek_;
    EXPECT_EQ(rsa_encryptByPub(&dek, &edek_, &pub), 0);
  }
  void CheckFailure() override {
    EXPECT_EQ(result_, -1);
    EXPECT_EQ(out_.len, 0u);
    EXPECT_EQ(out_.type, before_.type);
    EXPECT_EQ(Bytes(out_.buf, out_.buf + DEK_MAXLEN),
              Bytes(before_.buf, before_.buf + DEK_MAXLEN));
    EXPECT_TRUE(all_bytes(out_.buf, DEK_MAXLEN, 0x66));
  }
  void RegisterSecrets() override {
    secret("DEK", content_or_empty(dek_));
    RsaBlob blob;
    ASSERT_TRUE(read_rsa_blob(pair_.buf, pair_.len, &blob));
    secret("private exponent", blob.d);
  }

 private:
  _kek& used() override { return pair_; }

  _kek pair_;
};

// ---------------------------------------------------------------------------
// Client context and the kernel path, through the emulated driver.

constexpr int kOperationUser = 5150;

class NewContext : public Operation {
 public:
  NewContext() {
    zul_fake::reset();
    EXPECT_TRUE(zul_fake::add_persona(kOperationUser));
  }
  // The context is released inside the window, after its fields were read,
  // so that what the call allocated is accounted for.
  bool Run() override {
    _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(kOperationUser);
    if (ctx == nullptr) return false;
    fields_ok_ = ctx->userid == kOperationUser && ctx->fd >= 0 &&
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

// Releasing a context, which wipes the whole block before it goes back to
// the allocator. The block holds no key today, so its reserved area is
// filled with registered bytes that the scan at release must not find.
class FreeContext : public Operation {
 public:
  FreeContext() : pattern_(material("context reserved area", kReservedLen)) {
    zul_fake::reset();
    EXPECT_TRUE(zul_fake::add_persona(kOperationUser));
  }
  ~FreeContext() override { free_ZUL_CRYPTO(ctx_); }
  void Prepare() override {
    ctx_ = new_ZUL_CRYPTO(kOperationUser);
    ASSERT_NE(ctx_, nullptr);
    memcpy(ctx_->reserved, pattern_.data(), kReservedLen);
  }
  bool Run() override {
    free_ZUL_CRYPTO(ctx_);
    ctx_ = nullptr;
    return true;
  }
  void CheckSuccess() override {
    EXPECT_EQ(zul_fake::open_device_descriptors(), 0);
  }
  void CheckFailure() override { ADD_FAILURE() << "free_ZUL_CRYPTO failed"; }
  void RegisterSecrets() override { secret("context reserved area", pattern_); }

 private:
  static constexpr size_t kReservedLen = sizeof(_ZUL_CRYPTO::reserved);
  Bytes pattern_;
  _ZUL_CRYPTO* ctx_ = nullptr;
};

// The kernel-path requests, on one context.
class KernelPath : public Operation {
 public:
  enum Kind { kEncrypt, kDecrypt, kDecryptRefused, kAvailable, kGetPrivateKek };
  explicit KernelPath(Kind kind)
      : kind_(kind), dek_(plain_key(32, "operation kernel dek")) {
    zul_fake::reset();
    EXPECT_TRUE(zul_fake::add_persona(kOperationUser));
    ctx_ = new_ZUL_CRYPTO(kOperationUser);
    EXPECT_NE(ctx_, nullptr);
    if (ctx_ != nullptr) {
      _key dek = dek_;
      EXPECT_GE(encrypt_dek(ctx_, &dek, &edek_), 0);
    }
    // The driver refuses a record whose tag does not check out.
    if (kind_ == kDecryptRefused) edek_.buf[20] ^= 1;
    zul_fake::clear_requests();
  }
  ~KernelPath() override { free_ZUL_CRYPTO(ctx_); }
  void Prepare() override {
    fill(out_, 0x44);
    fill(kek_, 0x44);
    dek_in_ = dek_;
    edek_in_ = edek_;
  }
  bool Run() override {
    if (ctx_ == nullptr) return false;
    switch (kind_) {
      case kEncrypt:
        return encrypt_dek(ctx_, &dek_in_, &out_) >= 0;
      case kDecrypt:
      case kDecryptRefused:
        return decrypt_edek(ctx_, &edek_in_, 0, &out_) == 0;
      case kAvailable:
        return is_kek_available(ctx_, KEK_TYPE_ECDH256_PRIV) == 1;
      case kGetPrivateKek:
        return zul_drv_get_kek(ctx_->fd, kOperationUser, KEK_TYPE_ECDH256_PRIV,
                               &kek_) == 0;
    }
    return false;
  }
  void CheckSuccess() override {
    switch (kind_) {
      case kEncrypt: {
        _key back;
        ASSERT_EQ(decrypt_edek(ctx_, &out_, 0, &back), 0);
        EXPECT_EQ(content_or_empty(back), content_or_empty(dek_));
        break;
      }
      case kDecrypt:
        EXPECT_EQ(content_or_empty(out_), content_or_empty(dek_));
        break;
      case kDecryptRefused:
        ADD_FAILURE() << "a damaged record was unwrapped";
        break;
      case kAvailable:
        break;
      case kGetPrivateKek:
        EXPECT_EQ(content_or_empty(kek_),
                  content_or_empty(record_from<_kek>(zul_fake::kek_bytes(
                      kOperationUser, KEK_TYPE_ECDH256_PRIV))));
        break;
    }
  }
  void CheckFailure() override { ADD_FAILURE() << "no allocation expected"; }
  void RegisterSecrets() override {
    secret("DEK", content_or_empty(dek_));
    if (kind_ == kGetPrivateKek) {
      const Bytes kek =
          zul_fake::kek_bytes(kOperationUser, KEK_TYPE_ECDH256_PRIV);
      const _kek k = record_from<_kek>(kek);
      secret("private KEK", k.buf, k.len);
    }
  }
  void WipeOutputs() override {
    zul::wipe_object(dek_in_);
    zul::wipe_object(out_);
    zul::wipe_object(kek_);
  }

 private:
  Kind kind_;
  _ZUL_CRYPTO* ctx_ = nullptr;
  _key dek_, edek_{}, dek_in_, edek_in_, out_;
  _kek kek_;
};

}  // namespace zul_test

#endif  // ZUL_TESTING_SUPPORT_OPERATIONS_H_
