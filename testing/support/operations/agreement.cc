// SPDX-License-Identifier: Apache-2.0
// Unwrapping under either key-agreement scheme (support/operations.h).

#include <gtest/gtest.h>
#include <stdint.h>

#include <functional>

#include "support/bytes.h"
#include "support/library_keys.h"
#include "support/operations.h"
#include "support/operations/shared.h"
#include "zul_crypto.h"

namespace zul_test {
namespace {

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

}  // namespace

const AgreementScheme kEcdhAgreement = {
    ecdh_GenKeyPair, ecdh_encryptDEK, ecdh_decryptEDEK,
    [](const _kek& priv, const _key& edek) {
      ecdh_agreement_secrets("unwrap", content_or_empty(priv),
                             stored_public_key(edek));
    }};

const AgreementScheme kDhAgreement = {
    dh_GenKeyPair, dh_encryptDEK, dh_decryptEDEK,
    [](const _kek& priv, const _key& edek) {
      dh_agreement_secrets("unwrap", content_or_empty(priv),
                           stored_public_key(edek));
    }};

OperationFactory unwrap_operation(const AgreementScheme& scheme,
                                  unsigned dek_len, bool right_key) {
  return make<Unwrap>(std::cref(scheme), dek_len, right_key);
}

}  // namespace zul_test
