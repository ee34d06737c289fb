// SPDX-License-Identifier: Apache-2.0
// What the families of operations (support/operations.h) share: secret
// registration, the plain DEKs and KEK pairs they start from, the secrets
// of the key agreements, the description of a key-agreement scheme and the
// base of the unwrapping operations.

#ifndef ZUL_TESTING_SUPPORT_OPERATIONS_SHARED_H_
#define ZUL_TESTING_SUPPORT_OPERATIONS_SHARED_H_

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "common/wipe.h"
#include "support/bytes.h"
#include "support/library_keys.h"
#include "support/operations.h"
#include "zul_crypto.h"

namespace zul_test {

// A factory making a T from |args| (copied into the factory) on each call.
template <typename T, typename... Args>
OperationFactory make(Args... args) {
  return [=] { return std::make_unique<T>(args...); };
}

// Registers a secret with the allocation interposer's scan.
void secret(const std::string& name, const Bytes& bytes);
void secret(const std::string& name, const uint8_t* p, size_t len);

// A plain DEK of |len| bytes of material, the rest of the record 0x3C.
_key plain_key(unsigned len, const std::string& label);

// A pair made by the library, checked: P-256, or DH group 14.
KekPair ecdh_kek_pair();
KekPair dh_kek_pair();

// The pair a key generation or wrap will draw first from kCallSeed; empty
// records when the generator cannot be replaced.
KekPair learn_pair(int (*generate)(_kek*, _kek*));

// Registers the secrets of an ECDH agreement of |d| with the point |q|:
// the shared x coordinate and its digest, the session key.
void ecdh_agreement_secrets(const std::string& what, const Bytes& d,
                            const Bytes& q);

// Registers the secrets of the DH agreement of exponent |x| with |y|: the
// shared secret z and the session key, its first 32 bytes.
void dh_agreement_secrets(const std::string& what, const Bytes& x,
                          const Bytes& y);

// The ephemeral public key stored in a wrapped DEK of either payload: the
// 312-byte one of DH and ECDH records, or the 344-byte one of ECDH records.
Bytes stored_public_key(const _key& edek);

// The two key-agreement schemes, for the operations they share.
struct AgreementScheme {
  int (*generate)(_kek* pub, _kek* priv);
  int (*wrap)(_key* dek, _key* edek, _kek* kek);
  int (*unwrap)(_key* edek, _key* dek, _kek* kek);
  // Registers the secrets of the agreement of a private KEK's content with
  // a wrapped record's stored public value.
  void (*agreement_secrets)(const _kek& priv, const _key& edek);
};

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

}  // namespace zul_test

#endif  // ZUL_TESTING_SUPPORT_OPERATIONS_SHARED_H_
