// SPDX-License-Identifier: Apache-2.0
// The DH group 14 operations (support/operations.h): the group, key
// pairs, the wrap.

#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include "common/backend.h"
#include "support/bytes.h"
#include "support/fixed_random.h"
#include "support/library_keys.h"
#include "support/operations.h"
#include "support/operations/shared.h"
#include "support/oracles.h"
#include "zul_crypto.h"

namespace zul_test {
namespace {

// Checks the fetching of the DH group, the generation of a key pair and the wrapping of a DEK
// under a DH KEK. The prime is read from the library once, in the constructors, so that this work
// stays out of Run(). For the key pair and the wrap, RegisterSecrets() tries to learn beforehand
// which pair the generator will produce, and RegisterRevealedSecrets() reads the real one from the
// output; consistent() tells whether the two agreed. An empty learned value means there was no
// prediction, which does not count as a disagreement.
Bytes library_group_prime() {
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
    const BIGNUM* p = nullptr;
    DH_get0_pqg(dh, &p, nullptr, nullptr);
    got_len_ = p != nullptr ? BN_bn2bin(p, got_) : 0;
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
    // Snapshots of both records, since a failed call must leave each of them byte for byte as it
    // was.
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
    // Recomputes the public value as 2 raised to the private exponent modulo the prime, which
    // proves that the two halves belong together.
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
    // Tells a generated record from one that still holds the fill pattern and has no exponent to
    // register.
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
    // Two empty contents would also compare equal above, so the 32 raw bytes are compared too.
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
      // The sender's side of the agreement: ephemeral exponent with the KEK's public value.
      // RegisterRevealedSecrets() reaches the same shared value from the other side, with the
      // private KEK and the public value stored in the record, and so needs no prediction.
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

}  // namespace

OperationFactory get_dh_operation() { return make<GetDh>(); }

OperationFactory dh_key_pair_operation() { return make<DhKeyPair>(); }

OperationFactory dh_wrap_operation() { return make<DhWrap>(); }

}  // namespace zul_test
