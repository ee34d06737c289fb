// SPDX-License-Identifier: Apache-2.0
// The RSA operations (support/operations.h): key pairs, the wrap and
// the unwrap.

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "support/bytes.h"
#include "support/fixed_random.h"
#include "support/library_keys.h"
#include "support/operations.h"
#include "support/operations/shared.h"
#include "support/oracles.h"
#include "zul_crypto.h"

namespace zul_test {
namespace {

// Registers the private exponent and the primes of the pair in |kek|.
void rsa_pair_secrets(const _kek& kek) {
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

// Two stored 2048-bit pairs: the first for every RSA operation, the second
// as another pair's key.
const _kek& rsa_pair(int which = 0) {
  static const _kek* pairs = [] {
    _kek* k = new _kek[2]();
    k[0] = zul_test::stored_rsa_pair('A');
    k[1] = zul_test::stored_rsa_pair('B');
    return k;
  }();
  return pairs[which];
}

// The public-key record of a pair, made by the library.
_kek rsa_public_record(const _kek& pair) {
  _kek pair_copy = pair;
  _kek pub = filled<_kek>(0);
  pub.len = KEK_MAXLEN;
  rsa_getPublicKey(&pair_copy, &pub);
  return pub;
}

// The 256-byte block of a wrapped record, opened with the oracle.
Bytes rsa_open_block(const _key& edek, const _kek& pair) {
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

}  // namespace

OperationFactory rsa_key_pair_operation(int bits) {
  return make<RsaKeyPair>(bits);
}

OperationFactory rsa_wrap_operation(bool public_record) {
  return make<RsaWrap>(public_record);
}

OperationFactory rsa_unwrap_operation(bool right_key) {
  return make<RsaUnwrap>(right_key);
}

}  // namespace zul_test
