// SPDX-License-Identifier: Apache-2.0
// DEK wrapping with finite-field Diffie-Hellman on the 2048-bit MODP group of
// RFC 3526 (group 14), generator 2: ephemeral-static agreement, the first 32
// bytes of the minimal-length shared secret as the AES-256-CBC key, all-zero
// IV, the result in a dh_payload inside a type-5 record.

#include <string.h>

#include "common/backend.h"
#include "common/constant_time.h"
#include "common/log.h"
#include "common/wipe.h"
#include "pubkey/agreement_wrap.h"
#include "pubkey/dh_internal.h"
#include "zul_crypto.h"

namespace {

// The group-14 prime, big-endian.
constexpr unsigned char kPrime[256] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2,
    0x21, 0x68, 0xC2, 0x34, 0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1,
    0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74, 0x02, 0x0B, 0xBE, 0xA6,
    0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D,
    0xF2, 0x5F, 0x14, 0x37, 0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45,
    0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6, 0xF4, 0x4C, 0x42, 0xE9,
    0xA6, 0x37, 0xED, 0x6B, 0x0B, 0xFF, 0x5C, 0xB6, 0xF4, 0x06, 0xB7, 0xED,
    0xEE, 0x38, 0x6B, 0xFB, 0x5A, 0x89, 0x9F, 0xA5, 0xAE, 0x9F, 0x24, 0x11,
    0x7C, 0x4B, 0x1F, 0xE6, 0x49, 0x28, 0x66, 0x51, 0xEC, 0xE4, 0x5B, 0x3D,
    0xC2, 0x00, 0x7C, 0xB8, 0xA1, 0x63, 0xBF, 0x05, 0x98, 0xDA, 0x48, 0x36,
    0x1C, 0x55, 0xD3, 0x9A, 0x69, 0x16, 0x3F, 0xA8, 0xFD, 0x24, 0xCF, 0x5F,
    0x83, 0x65, 0x5D, 0x23, 0xDC, 0xA3, 0xAD, 0x96, 0x1C, 0x62, 0xF3, 0x56,
    0x20, 0x85, 0x52, 0xBB, 0x9E, 0xD5, 0x29, 0x07, 0x70, 0x96, 0x96, 0x6D,
    0x67, 0x0C, 0x35, 0x4E, 0x4A, 0xBC, 0x98, 0x04, 0xF1, 0x74, 0x6C, 0x08,
    0xCA, 0x18, 0x21, 0x7C, 0x32, 0x90, 0x5E, 0x46, 0x2E, 0x36, 0xCE, 0x3B,
    0xE3, 0x9E, 0x77, 0x2C, 0x18, 0x0E, 0x86, 0x03, 0x9B, 0x27, 0x83, 0xA2,
    0xEC, 0x07, 0xA2, 0x8F, 0xB5, 0xC5, 0x5D, 0xF0, 0x6F, 0x4C, 0x52, 0xC9,
    0xDE, 0x2B, 0xCB, 0xF6, 0x95, 0x58, 0x17, 0x18, 0x39, 0x95, 0x49, 0x7C,
    0xEA, 0x95, 0x6A, 0xE5, 0x15, 0xD2, 0x26, 0x18, 0x98, 0xFA, 0x05, 0x10,
    0x15, 0x72, 0x8E, 0x5A, 0x8A, 0xAC, 0xAA, 0x68, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF};
constexpr unsigned char kGenerator = 2;

// Byte length of every group element (the prime's length).
constexpr uint32_t kElementLen = sizeof(kPrime);
static_assert(kElementLen == 256, "group-14 prime is 2048 bits");
static_assert(kElementLen <= sizeof(dh_payload::dpub), "dpub holds a value");

// The longest DEK whose ciphertext fits dh_payload::efek.
constexpr uint32_t kMaxWrappedDek = sizeof(dh_payload::efek) - 1;
static_assert(zul::fits_payloads(kMaxWrappedDek, kMaxWrappedDek),
              "dh_payload holds its DEKs");

// Returns a new DH object holding the group's p and g and nothing else, or
// null.
zul::DhPtr make_group() {
  zul::DhPtr dh(DH_new());
  if (!dh) return nullptr;
  zul::BignumPtr p(BN_bin2bn(kPrime, sizeof(kPrime), nullptr));
  zul::BignumPtr g(BN_bin2bn(&kGenerator, 1, nullptr));
  if (!p || !g || DH_set0_pqg(dh.get(), p.get(), nullptr, g.get()) != 1) {
    return nullptr;
  }
  (void)p.release();  // owned by |dh| now
  (void)g.release();
  return dh;
}

// Returns the first |rec->len| bytes of |rec->buf| as a number, or null when
// |rec| is null, empty, longer than its buf or the conversion fails.
zul::BignumPtr kek_number(const _kek* rec) {
  if (rec == nullptr || rec->len == 0 || rec->len > KEK_MAXLEN) return nullptr;
  return zul::BignumPtr(
      BN_bin2bn(rec->buf, static_cast<int>(rec->len), nullptr));
}

// Generates a group-14 pair into |pub| and |priv|; as dh_GenKeyPair.
int gen_keypair(_kek* pub, _kek* priv) {
  zul::DhPtr dh = make_group();
  if (!dh) {
    zul::log_info("%s() : can't allocate new DH\n", "dh_GenKeyPair");
    return -1;
  }
  const BIGNUM* y = nullptr;
  const BIGNUM* x = nullptr;
  if (DH_generate_key(dh.get()) == 1) DH_get0_key(dh.get(), &y, &x);
  const size_t y_len = y ? static_cast<size_t>(BN_num_bytes(y)) : 0;
  const size_t x_len = x ? static_cast<size_t>(BN_num_bytes(x)) : 0;
  if (y_len == 0 || y_len > KEK_MAXLEN || x_len == 0 || x_len > KEK_MAXLEN) {
    zul::log_info("%s() failed\n", "dh_GenKeyPair");
    return -1;
  }
  BN_bn2bin(y, pub->buf);
  pub->type = KEK_TYPE_DH_PUB;
  pub->len = static_cast<uint32_t>(y_len);
  BN_bn2bin(x, priv->buf);
  priv->type = KEK_TYPE_DH_PRIV;
  priv->len = static_cast<uint32_t>(x_len);
  return 0;  // DH_free clears x
}

}  // namespace

DH* get_DH() {
  zul::PrimitiveErrorQueueScope errors;
  DH* dh = make_group().release();
  return errors.result(dh, dh != nullptr);
}

int dh_GenKeyPair(_kek* pub, _kek* priv) {
  zul::ErrorQueueScope errors;
  return gen_keypair(pub, priv);
}

namespace zul {

int dh_compute(const _kek* pub, const _kek* priv, _key* session) {
  zul::DhPtr dh = make_group();
  zul::BignumPtr x = kek_number(priv);
  if (!dh || !x || DH_set0_key(dh.get(), nullptr, x.get()) != 1) {
    zul::log_info("can't set dhDevPriv\n");
    return -1;
  }
  (void)x.release();  // owned (and cleared on free) by |dh| now
  zul::BignumPtr y = kek_number(pub);
  if (!y) {
    zul::log_info("Invalid devPub\n");
    return -1;
  }
  // Refuses 0, 1, p - 1, p and above, and a secret of 1, on every build.
  // The secret comes at the prime's full width; its minimal form (the
  // leading zero bytes shifted out) is made without branching on it, and
  // its length is stored, never tested.
  const int size = zul::dh_compute_padded(session->buf, y.get(), dh.get());
  session->type = DEK_TYPE_PLAIN;
  const bool computed = size == static_cast<int>(kElementLen);
  const uint32_t zeros =
      computed ? zul::ct::leading_zero_bytes(session->buf, kElementLen) : 0;
  // A secret of 0 (no peer value the libcrypto takes gives one) or of 1 (a
  // private exponent that is a multiple of the subgroup's order: OpenSSL 3
  // and later BoringSSL refuse it themselves, the BoringSSL of API 28
  // devices does not) is refused as a failed agreement: whether the secret
  // is 0 or 1 is the one bit released.
  const zul::ct::Mask degenerate =
      zul::ct::eq(zeros, kElementLen) |
      (zul::ct::eq(zeros, kElementLen - 1) &
       zul::ct::eq(session->buf[kElementLen - 1], 1));
  if (!computed || zul::ct::declassify(degenerate & 1) != 0) {
    zul::wipe(session->buf, kElementLen);
    session->len = kFailedLength;
    return -1;
  }
  zul::ct::shift_left_bytes(session->buf, kElementLen, zeros);
  session->len = kElementLen - zeros;
  return 0;
}

}  // namespace zul

namespace {

void log_dek_too_long(uint32_t len) {
  zul::log_info("Invalid fek > len : %d, max len : %d \n",
                static_cast<int>(len), static_cast<int>(kMaxWrappedDek));
}

// Every type-5 record carries a dh_payload, whatever its len.
zul::PayloadForm stored_form(uint32_t) { return zul::PayloadForm::kShort; }

void log_payload_lengths(uint32_t efek_len, uint32_t dpub_len) {
  zul::log_info("Invalid edek payload > efek_len : %d, dpub_len : %d \n",
                static_cast<int>(efek_len), static_cast<int>(dpub_len));
}

// A failed agreement is logged by the unwrap too.
// The DH functions share nothing within a call.
int generate(void* /*call*/, _kek* pub, _kek* priv) {
  return gen_keypair(pub, priv);
}
int agree(void* /*call*/, const _kek* pub, const _kek* priv, _key* session) {
  return zul::dh_compute(pub, priv, session);
}

constexpr zul::AgreementScheme kDh = {
    /*wrapped_type=*/DEK_TYPE_DH_ENC,
    /*peer_type=*/KEK_TYPE_DH_PUB,
    /*max_dek_len=*/kMaxWrappedDek,
    /*max_short_dek_len=*/kMaxWrappedDek,  // a dh_payload only
    /*log_dek_too_long=*/log_dek_too_long,
    /*generate=*/generate,
    /*agree=*/agree,
    /*stored_form=*/stored_form,
    /*log_payload_lengths=*/log_payload_lengths,
    /*unwrap_logs_failed_agreement=*/true,
};

}  // namespace

int dh_encryptDEK(_key* dek, _key* edek, _kek* kek) {
  return zul::agreement_wrap(kDh, nullptr, dek, edek, kek);
}

int dh_decryptEDEK(_key* edek, _key* dek, _kek* kek) {
  return zul::agreement_unwrap(kDh, nullptr, edek, dek, kek);
}

int dh_crypt_stub(void) { return 0; }

// The same do-nothing function under its second exported name.
extern "C" int rsa_crypt_stub(void) __attribute__((alias("dh_crypt_stub")));
