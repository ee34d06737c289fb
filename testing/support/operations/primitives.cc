// SPDX-License-Identifier: Apache-2.0
// The primitives' operations (support/operations.h): AES, HMAC, SHA-256,
// DEK generation.

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <utility>

#include "common/wipe.h"
#include "support/bytes.h"
#include "support/fixed_random.h"
#include "support/operations.h"
#include "support/operations/shared.h"
#include "support/oracles.h"
#include "zul_crypto.h"

namespace zul_test {
namespace {

// Runs AES-CBC encryption and decryption, HMAC-SHA-256, SHA-256 and DEK generation, one library
// call per Run(), with the output in a member buffer. Apart from DEK generation, the inputs are
// fixed at construction, so the secrets can be registered without making the call, and results are
// compared with a known plaintext or a separate reference. A generated DEK has no such reference:
// it is either predicted from the fixed random stream or read from the output afterwards.
class AesEncrypt : public Operation {
 public:
  AesEncrypt()
      : key_(material("operation aes key", 32)),
        plain_(material("operation dek", 32)) {}
  void Prepare() override { fill(out_, 0xEE); }
  bool Run() override {
    // A new zero IV for each call, so that a call which writes its chaining value back cannot
    // influence the next one.
    unsigned char iv[16] = {};
    result_ = aes_encrypt(plain_.data(), 32, key_.data(), iv, out_);
    return result_ >= 0;
  }
  void CheckSuccess() override {
    // The padding adds a whole block when the input already ends on a block boundary: 32 + 16 =
    // 48.
    ASSERT_EQ(result_, 48);
    // The first success sets the reference and proves it by decrypting; later runs of the same
    // object must reproduce it exactly.
    if (reference_.empty()) {
      reference_.assign(out_, out_ + 48);
      // The reference is checked by decryption.
      unsigned char iv[16] = {};
      // Room for all three blocks, although only the first 32 bytes are DEK and the last 16 are
      // padding.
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
    // Changing one bit of a CBC ciphertext block garbles all 16 bytes it decrypts to, here the
    // padding. The blocks before it, bytes 0 to 31, are not affected.
    if (damaged_) cipher_[47] ^= 0x01;
  }
  void Prepare() override { fill(out_, 0xEE); }
  bool Run() override {
    unsigned char iv[16] = {};
    result_ = aes_decrypt(cipher_, sizeof(cipher_), key_.data(), iv, out_);
    return result_ >= 0;
  }
  void CheckSuccess() override {
    // With damaged_ set, Run() is expected to return false, so arriving here is itself an error.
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
    // The published value is optional; the comparison with the reference implementation is made
    // either way.
    if (!expected_.empty()) {
      EXPECT_EQ(Bytes(out_, out_ + 32), expected_);
    }
    EXPECT_EQ(Bytes(out_, out_ + 32), hmac_sha256(key_, data_));
  }
  void CheckFailure() override { EXPECT_EQ(result_, -1); }
  void RegisterSecrets() override {
    secret("HMAC key", key_);
    // HMAC-SHA-256 first hashes a key longer than its 64-byte block and goes on with the 32-byte
    // digest, which is then as secret as the key. A key of 64 bytes is used as it is, one of 65 is
    // hashed.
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
  // No failure is accepted for this call, unlike the HMAC, where -1 is a valid outcome.
  void CheckFailure() override { ADD_FAILURE() << "hashSHA256 failed"; }
  void RegisterSecrets() override {
    secret("hashed secret", input_);
    secret("its digest", sha256(input_));
  }
  // The output is the digest that RegisterSecrets() registers, so it must not stay behind in this
  // object.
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
  // The content is random and only the length can be checked.
  void CheckSuccess() override { EXPECT_EQ(dek_.len, 32u); }
  void CheckFailure() override { ADD_FAILURE() << "no allocation expected"; }
  void RegisterSecrets() override {
    // The generator's next 32 bytes are the DEK.
    if (system_random_ || !zul_alloc::FixedRandom::available()) return;
    _key probe;
    memset(&probe, 0, sizeof(probe));
    // Rewinds the fixed stream and draws a DEK from its start. The prediction holds only if the
    // observed call also begins at the start of the stream for kCallSeed.
    zul_alloc::FixedRandom::restart(kCallSeed);
    ASSERT_EQ(generate_dek(&probe), 0);
    secret("generated DEK", probe.buf, 32);
    // Set after the assertion, so a failed probe leaves it false and RegisterRevealedSecrets()
    // registers the DEK from the output instead.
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

}  // namespace

OperationFactory aes_encrypt_operation() { return make<AesEncrypt>(); }

// A damaged record makes for an operation that ends in CheckFailure() by design, not for lack of
// memory.
OperationFactory aes_decrypt_operation(bool damaged) {
  return make<AesDecrypt>(damaged);
}

OperationFactory hmac_operation(Bytes key, Bytes data, Bytes expected) {
  return make<Hmac>(std::move(key), std::move(data), std::move(expected));
}

OperationFactory sha256_operation(Bytes input, Bytes expected) {
  return make<Sha256>(std::move(input), std::move(expected));
}

OperationFactory generate_dek_operation(bool system_random) {
  return make<GenerateDek>(system_random);
}

}  // namespace zul_test
