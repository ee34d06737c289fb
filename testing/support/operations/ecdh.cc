// SPDX-License-Identifier: Apache-2.0
// The ECDH operations (support/operations.h): key pairs, the wrap, the
// shared-secret derivation and the loading of a private scalar.

#include <gtest/gtest.h>
#include <string.h>

#include "common/backend.h"
#include "pubkey/ecdh_internal.h"
#include "support/bytes.h"
#include "support/library_keys.h"
#include "support/operations.h"
#include "support/operations/shared.h"
#include "support/oracles.h"
#include "zul_crypto.h"

namespace zul_test {
namespace {

// Checks P-256 key generation, the wrap of a DEK, both modes of the shared-secret derivation and
// the loading of a private scalar. This template serves the two generators, which differ in their
// record type. Prepare() fills the outputs with a pattern and snapshots them, Run() makes the one
// call, and the failure checks compare against the snapshot. Where the call draws its own key
// pair, RegisterSecrets() tries to learn that pair first and RegisterRevealedSecrets() compares it
// with the one found in the output; consistent() gives the result.
template <typename Record>
class EcdhKeyPair : public Operation {
 public:
  using Generate = int (*)(Record*, Record*);
  explicit EcdhKeyPair(Generate generate) : generate_(generate) {}
  void Prepare() override {
    fill(pub_, 0x5C);
    fill(priv_, 0x5C);
    // One snapshot serves both records, as they have the same type and the same fill.
    before_ = bytes_of(pub_);
  }
  bool Run() override { return generate_(&pub_, &priv_) == 0; }
  void CheckSuccess() override {
    EXPECT_EQ(pub_.type, KEK_TYPE_ECDH256_PUB);
    EXPECT_EQ(priv_.type, KEK_TYPE_ECDH256_PRIV);
    ASSERT_EQ(pub_.len, 65u);
    ASSERT_GE(priv_.len, 1u);
    // The public point has a fixed size, 1 format byte and two coordinates of 32, so 65. The
    // scalar gets a range, because one whose top byte is zero fits in 31 bytes.
    ASSERT_LE(priv_.len, 32u);
    EXPECT_EQ(p256_public(content_or_empty(priv_)), content_or_empty(pub_));
  }
  void CheckFailure() override {
    // Untouched before a pair exists, all zero after.
    const bool untouched =
        bytes_of(pub_) == before_ && bytes_of(priv_) == before_;
    const bool zeroed = all_zero(bytes_of(pub_)) && all_zero(bytes_of(priv_));
    // Both records have to be in the same state. A zeroed pub_ beside a priv_ that still holds the
    // pattern makes both conditions false and fails.
    EXPECT_TRUE(untouched || zeroed);
  }
  void RegisterSecrets() override {
    // The pair is learned through ecdh_GenKeyPair() even when generate_ is the short-record
    // generator. The prediction thus holds only if both turn the same random bytes into the same
    // scalar, which RegisterRevealedSecrets() checks.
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
    // The expected size moves in one step: a DEK of 32 or 47 bytes gives 312, one of 48 or 64
    // gives 344.
    EXPECT_EQ(edek_.len, dek_.len <= 47 ? 312u : 344u);
    _key back;
    fill(back, 0);
    ASSERT_EQ(ecdh_decryptEDEK(&edek_, &back, &kek_.priv), 0);
    EXPECT_EQ(back.type, DEK_TYPE_PLAIN);
    EXPECT_EQ(content_or_empty(back), content_or_empty(dek_));
  }
  void CheckFailure() override {
    EXPECT_EQ(bytes_of(edek_), before_);
    // Run() passes dek_ itself and not a copy, so a call that altered it would also spoil the
    // reference for CheckSuccess().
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
    // The private KEK and the public key stored in the record give the same shared point as the
    // ephemeral scalar and the KEK's public key, so the secrets can be registered even when no
    // pair was learned.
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

// Both modes of the shared-secret derivation; the secret is checked against
// the reference agreement.
class EcdhDerive : public Operation {
 public:
  // With fresh_pair the library makes the second key pair itself and the request carries only its
  // type, the rest keeping the fill pattern. Otherwise the request carries a ready public key to
  // combine with the private KEK.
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
      // The length is that of the whole record, not of the 65-byte point, because type and length
      // travel along with the key.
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
      // The reference is computed from the halves the library did not use: it combined the fresh
      // private key with the public KEK, this takes the fresh public key and the private KEK. The
      // other branch swaps the roles in the same way, with peer_priv_.
      expected = ecdh_session_key(content_or_empty(fresh),
                                  content_or_empty(kek_.priv));
      // The secret is the last 32 bytes of the result, 268 + 32 = 300, with the fresh public
      // record at the front. Without that record only 4 bytes precede it, 4 + 32 = 36.
      secret_bytes.assign(result_.buf + 268, result_.buf + 300);
    } else {
      ASSERT_EQ(result_.type, DEK_TYPE_SS);
      ASSERT_EQ(result_.len, 36u);
      expected = ecdh_session_key(content_or_empty(kek_.pub), peer_priv_);
      secret_bytes.assign(result_.buf + 4, result_.buf + 36);
    }
    // Separates a reference that could not be computed from a secret that is wrong.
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
      // In this mode both keys are fixed by the constructor, so everything can be registered ahead
      // and RegisterRevealedSecrets() has nothing to add.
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
    // Made here and not in Run(), so that Run() covers the loading alone.
    ctx_.reset(BN_CTX_new());
    // A new key object for each run: one reused after a success would still hold its scalar, and
    // CheckFailure() expects none.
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

}  // namespace

OperationFactory ecdh_key_pair_operation() {
  return make<EcdhKeyPair<_kek>>(ecdh_GenKeyPair);
}

OperationFactory ecdh_short_key_pair_operation() {
  return make<EcdhKeyPair<_kek_short>>(ecdh_gen_keypair);
}

OperationFactory ecdh_wrap_operation(unsigned dek_len) {
  return make<EcdhWrap>(dek_len);
}

OperationFactory ecdh_derive_operation(bool fresh_pair) {
  return make<EcdhDerive>(fresh_pair);
}

OperationFactory ecdh_load_scalar_operation() { return make<EcdhLoadScalar>(); }

}  // namespace zul_test
