// SPDX-License-Identifier: Apache-2.0
// ECDH on NIST P-256: key pairs, point and scalar encodings and the
// SHA-256 derived key agreement.

#include <limits.h>
#include <string.h>

#include <array>

#include "common/backend.h"
#include "common/constant_time.h"
#include "common/log.h"
#include "common/wipe.h"
#include "pubkey/ecdh_internal.h"
#include "zul_crypto.h"

namespace zul {
namespace {

constexpr int kCurve = NID_X9_62_prime256v1;
constexpr size_t kSecretLen = 32;
constexpr size_t kPointAreaLen = 256;
// The longest encoding of a P-256 point: 0x04 || x || y.
constexpr size_t kMaxPointLen = 65;

// Private scalars are handled at this width, the byte length of the order.
constexpr size_t kScalarLen = 32;
// The order of the P-256 group, big-endian.
constexpr unsigned char kOrder[kScalarLen] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
    0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Reads |len| bytes as an unsigned big-endian number; null on failure or a
// negative |len|.
BIGNUM* bin2bn(const unsigned char* p, int len) {
  if (len < 0) return nullptr;
  return BN_bin2bn(p, len, nullptr);  // int or size_t by backend
}

// A new key on P-256, or null when it cannot be made.
EC_KEY* new_key() { return EC_KEY_new_by_curve_name(kCurve); }

// ---------------------------------------------------------------------------
// Key pairs.

// Step that failed while writing a generated pair, as logged.
int extract_failed(int count) {
  log_info("extract_pub_key failed. [%d]\n", count);
  return -1;
}

// Writes the two halves of the pair in |key| into the zero-filled records.
// Returns 0, or -1 after the extraction message.
template <typename Record>
int store_pair(BN_CTX* ctx, const EC_KEY* key, Record* pub, Record* priv) {
  static_assert(sizeof(pub->buf) >= kPointAreaLen, "point area");
  const int pub_len = ecdh_getDPub(ctx, key, pub->buf);
  if (pub_len <= 0) return extract_failed(pub_len);
  pub->type = KEK_TYPE_ECDH256_PUB;
  pub->len = static_cast<uint32_t>(pub_len);

  const BIGNUM* d = EC_KEY_get0_private_key(key);
  // Defensive: a key object holds its scalar once EC_KEY_generate_key
  // succeeded, and a P-256 scalar has at most 32 bytes.
  if (d == nullptr) {  // GCOVR_EXCL_BR_LINE
    // GCOVR_EXCL_START
    log_info("failed to EC_KEY_get0_private_key..\n");
    return extract_failed(-1);
    // GCOVR_EXCL_STOP
  }
  const size_t d_len = static_cast<size_t>(BN_num_bytes(d));
  if (d_len > sizeof(priv->buf)) {  // GCOVR_EXCL_BR_LINE
    // GCOVR_EXCL_START
    return extract_failed(-1);
    // GCOVR_EXCL_STOP
  }
  const int priv_len = static_cast<int>(BN_bn2bin(d, priv->buf));
  if (priv_len <= 0) return extract_failed(priv_len);
  priv->type = KEK_TYPE_ECDH256_PRIV;
  priv->len = static_cast<uint32_t>(priv_len);
  return 0;
}

// Generates a P-256 pair into |pub| and |priv|, logging under |name|. Both
// records are untouched until a pair exists, and all zero after a later
// failure; on success |call|, when given, keeps the key.
template <typename Record>
int gen_keypair(P256Call* call, const char* name, Record* pub, Record* priv) {
  BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) {
    log_info("%s : BN_CTX generation failed.\n", name);
    return -1;
  }
  EcKeyPtr key(new_key());
  if (!key) {
    log_info("%s ::  EC_KEY_new_by_curve_name failed\n", name);
    return -1;
  }
  const int generated = EC_KEY_generate_key(key.get());
  // Where the libcrypto leaves the fresh scalar in its frames.
  wipe_stack(kEcKeygenStackResidue);
  if (generated != 1) {
    log_info("%s :: EC_KEY_generate_key failed\n", name);
    return -1;
  }
  wipe_object(*pub);
  wipe_object(*priv);
  if (store_pair(ctx.get(), key.get(), pub, priv) != 0) {
    wipe_object(*pub);
    wipe_object(*priv);
    return -1;
  }
  if (call != nullptr) call->keep_pair(key.release());
  return 0;
}

// ---------------------------------------------------------------------------
// Key agreement.

// Fails a point decoding step of ecdh_setDPub.
int set_pub_failed() {
  log_info("EC_POINT_bn2point error!\n");
  log_info("%s error..\n", "ecdh_setDPub");
  return -1;
}

// True for the first byte of a compressed (2, 3) or uncompressed (4) point.
// The hybrid form (6, 7) is refused although some libcrypto versions read
// it: every backend must give a stored point the same answer.
bool accepted_form(unsigned char first) {
  return first == 0x02 || first == 0x03 || first == 0x04;
}

// Decodes the |len| (1 to 65) bytes at |p|, which start with a non-zero
// byte, as a point of |group|. Returns the point, or null.
EC_POINT* decode_minimal(BN_CTX* ctx, const EC_GROUP* group,
                         const unsigned char* p, size_t len) {
  if (len == 0 || !accepted_form(p[0])) return nullptr;
  EcPointPtr point(EC_POINT_new(group));
  if (!point) return nullptr;
  if (EC_POINT_oct2point(group, point.get(), p, len, ctx) != 1) return nullptr;
  return point.release();
}

// Decodes the minimal-length form of |n| as a point of |group|. Returns the
// point, or null (logging nothing).
EC_POINT* decode_point(BN_CTX* ctx, const EC_GROUP* group, const BIGNUM* n) {
  // BN_num_bytes is int in OpenSSL and unsigned in BoringSSL.
  // No point has a longer encoding: a longer number names none.
  const size_t len = static_cast<size_t>(BN_num_bytes(n));
  if (len == 0 || len > kMaxPointLen) return nullptr;
  unsigned char bytes[kMaxPointLen];
  const size_t written = BN_bn2bin(n, bytes);
  return decode_minimal(ctx, group, bytes, written);
}

// Decodes the |len| bytes at |p| as a point of |group|, their leading zero
// bytes dropped first (as the round trip through a number drops them).
// Returns the point, or null (logging nothing). A negative |len| is the
// caller's to refuse.
EC_POINT* decode_bytes(BN_CTX* ctx, const EC_GROUP* group,
                       const unsigned char* p, size_t len) {
  while (len > 0 && p[0] == 0) {  // a public value
    ++p;
    --len;
  }
  if (len == 0 || len > kMaxPointLen) return nullptr;
  return decode_minimal(ctx, group, p, len);
}

// Agrees the 32-byte secret of the peer's point |pub| and the scalar |priv|
// into |out| (32 bytes), logging under |name|. Returns 0, or -1 with
// nothing meaningful in |out| (the caller clears it).
// The private side is the pair |call| holds, or else a key made here from
// |priv|. The peer's point is decoded on that key's group and used as it
// is: it needs no key of its own. Lines as ecdh_setDPub's for the same
// bytes.
int agree(P256Call* call, const char* name, const unsigned char* pub,
          int pub_len, const unsigned char* priv, int priv_len,
          unsigned char* out) {
  BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) {
    log_info("%s : BN_CTX generation failed.\n", name);
    return -1;
  }
  EcKeyPtr made;
  EC_KEY* own = call != nullptr ? call->pair() : nullptr;
  if (own == nullptr) {
    made.reset(new_key());
    if (!made) return -1;
    own = made.get();
  }
  if (pub_len < 0) {
    log_info("failed to BN_bin2bn.. \n");
    log_info("%s set_pubkey failed\n", name);
    return -1;
  }
  EcPointPtr peer(decode_bytes(ctx.get(), EC_KEY_get0_group(own), pub,
                               static_cast<size_t>(pub_len)));
  if (!peer) {
    set_pub_failed();
    log_info("%s set_pubkey failed\n", name);
    return -1;
  }
  if (made && ecdh_setDPri(ctx.get(), priv, priv_len, own) != 0) {
    log_info("%s set_prikey failed\n", name);
    return -1;
  }
  // OpenSSL reports a failed agreement as 0, BoringSSL as -1; only the full
  // digest length means the derivation ran.
  const int n = ECDH_compute_key(out, kSecretLen, peer.get(), own, ecdh_sha256);
  // BoringSSL's agreement leaves the shared x coordinate in its frame;
  // OpenSSL 3's clears it, but not when one of its late allocations fails.
  wipe_stack();
  if (n != static_cast<int>(kSecretLen)) {
    log_info("%s : ECDH_compute_key failed. [%d]\n", name, n);
    return -1;
  }
  return 0;
}

// A byte-string length as the encodings take it; -1 (refused there) when it
// does not fit.
int as_len(unsigned int len) {
  return len > static_cast<unsigned int>(INT_MAX) ? -1 : static_cast<int>(len);
}

}  // namespace

// ---------------------------------------------------------------------------
// Key pairs.

int ecdh_gen_pair(P256Call* call, const char* name, _kek* pub, _kek* priv) {
  return gen_keypair(call, name, pub, priv);
}

int ecdh_gen_pair(P256Call* call, const char* name, _kek_short* pub,
                  _kek_short* priv) {
  return gen_keypair(call, name, pub, priv);
}

// ---------------------------------------------------------------------------
// Encodings.

int ecdh_getDPub(BN_CTX* ctx, const EC_KEY* key, unsigned char* out) {
  memset(out, 0, kPointAreaLen);
  if (ctx == nullptr || key == nullptr) {
    log_info("%s :: invalid arguments.. ctx:%p pub_key:%p\n", "ecdh_getDPub",
             static_cast<void*>(ctx), static_cast<const void*>(key));
    return -1;
  }
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const EC_POINT* point = EC_KEY_get0_public_key(key);
  const point_conversion_form_t form = EC_KEY_get_conv_form(key);
  // Encoded once into room for the longest form; written as its minimal
  // big-endian number (leading zero bytes dropped: only the point at
  // infinity, a single zero byte, has one, and it is written as nothing).
  unsigned char bytes[kMaxPointLen];
  const size_t len =
      group != nullptr && point != nullptr
          ? EC_POINT_point2oct(group, point, form, bytes, sizeof(bytes), ctx)
          : 0;
  if (len == 0) {
    log_info("failed to EC_KEY_get0_public_key..\n");
    return -1;
  }
  size_t zeros = 0;
  while (zeros < len && bytes[zeros] == 0) ++zeros;  // a public value
  memcpy(out, bytes + zeros, len - zeros);
  return static_cast<int>(len - zeros);
}

int ecdh_setDPub(BN_CTX* ctx, const EC_GROUP* group, const unsigned char* point,
                 int len, EC_KEY* key) {
  if (ctx == nullptr || group == nullptr || key == nullptr) {
    log_info("%s :: invalid arguments.. group:%p ctx:%p pub_key:%p\n",
             "ecdh_setDPub", static_cast<const void*>(group),
             static_cast<void*>(ctx), static_cast<void*>(key));
    return -1;
  }
  BignumPtr n(bin2bn(point, len));
  if (!n) {
    log_info("failed to BN_bin2bn.. \n");
    return -1;
  }
  EcPointPtr decoded(decode_point(ctx, group, n.get()));
  if (!decoded) return set_pub_failed();
  // OpenSSL frees a key's group before copying the new one, so a key is
  // never given its own group again.
  // Defensive: both fail only when libcrypto runs out of memory; the
  // exported operations decode their points without a key object.
  // GCOVR_EXCL_START
  if (EC_KEY_get0_group(key) != group && EC_KEY_set_group(key, group) != 1) {
    log_info("EC_KEY_set_group error!\n");
    log_info("%s error..\n", "ecdh_setDPub");
    return -1;
  }
  if (EC_KEY_set_public_key(key, decoded.get()) != 1) {
    log_info("EC_KEY_set_public_key error!\n");
    log_info("%s error..\n", "ecdh_setDPub");
    return -1;
  }
  // GCOVR_EXCL_STOP
  return 0;
}

int ecdh_setDPri(BN_CTX* ctx, const unsigned char* scalar, int len,
                 EC_KEY* key) {
  if (ctx == nullptr || key == nullptr) {
    // The line's labels name the context and the key.
    log_info("%s :: invalid arguments.. group:%p pub_key:%p\n", "ecdh_setDPri",
             static_cast<void*>(ctx), static_cast<void*>(key));
    return -1;
  }
  if (len < 0) {
    log_info("failed to BN_bin2bn.. \n");
    return -1;
  }
  // The scalar at the group's width: a shorter encoding is padded on the
  // left, and of a longer one the bytes before the last 32 must all be zero.
  // Only the encoding's length, which is public, decides what is read.
  const size_t given = static_cast<size_t>(len);
  const size_t extra = given > kScalarLen ? given - kScalarLen : 0;
  Wiped<std::array<unsigned char, kScalarLen>> fixed;
  if (given > extra) {
    memcpy(fixed->data() + kScalarLen - (given - extra), scalar + extra,
           given - extra);
  }
  // Zero and scalars of the group order or above are refused here on every
  // backend: some libcrypto versions store them and fail only later. The
  // check runs over the fixed width; whether the scalar is in range is the
  // one bit released. It is complete before the first call: bytes of
  // |fixed| the optimiser held across a call for a later check would be a
  // copy of the scalar in this frame that the wipe of |fixed| misses.
  const ct::Mask in_range =
      ct::value_barrier(ct::bytes_zero(scalar, extra) &
                        ~ct::bytes_zero(fixed->data(), kScalarLen) &
                        ct::bytes_lt(fixed->data(), kOrder, kScalarLen));
  BignumPtr d(bin2bn(fixed->data(), static_cast<int>(kScalarLen)));
  if (!d) {
    log_info("failed to BN_bin2bn.. \n");
    return -1;
  }
  const EC_GROUP* group = EC_KEY_get0_group(key);
  if (group == nullptr || EC_GROUP_get_curve_name(group) != kCurve ||
      ct::declassify(in_range & 1) == 0 ||
      EC_KEY_set_private_key(key, d.get()) != 1) {
    log_info("Failed to EC_KEY_set_private_key..\n");
    return -1;
  }
  return 0;
}

void* ecdh_sha256(const void* in, size_t inlen, void* out, size_t* outlen) {
  if (*outlen < kSecretLen) return nullptr;
  *outlen = kSecretLen;
  // Defensive: hashSHA256 cannot fail, and the agreement hands over 32
  // bytes.
  auto* dst = static_cast<unsigned char*>(out);
  const auto* src = static_cast<const unsigned char*>(in);
  const auto n = static_cast<unsigned int>(inlen);
  if (inlen > UINT_MAX || hashSHA256(dst, src, n) != 0) {  // GCOVR_EXCL_BR_LINE
    // GCOVR_EXCL_START
    log_info("%s error\n", "ecdh_sha256");
    return nullptr;
    // GCOVR_EXCL_STOP
  }
  return out;
}

// ---------------------------------------------------------------------------
// Key agreement.

int ecdh_compute(const _kek* pub, const _kek* priv, _key* session) {
  return ecdh_compute(nullptr, pub, priv, session);
}

int ecdh_compute(P256Call* call, const _kek* pub, const _kek* priv,
                 _key* session) {
  wipe_object(*session);
  if (pub->len > KEK_MAXLEN || priv->len > KEK_MAXLEN) {
    log_info("%s : key length exceeds KEK_MAXLEN\n", "ecdh_compute");
    return -1;
  }
  if (agree(call, "ecdh_compute", pub->buf, static_cast<int>(pub->len),
            priv->buf, static_cast<int>(priv->len), session->buf) != 0) {
    wipe_object(*session);
    return -1;
  }
  session->type = DEK_TYPE_PLAIN;
  session->len = kSecretLen;
  return 0;
}

int __ecdh_compute(const unsigned char* pub, unsigned int pub_len,
                   const unsigned char* priv, unsigned int priv_len,
                   _ss_key* ss) {
  return __ecdh_compute(nullptr, pub, pub_len, priv, priv_len, ss);
}

int __ecdh_compute(P256Call* call, const unsigned char* pub,
                   unsigned int pub_len, const unsigned char* priv,
                   unsigned int priv_len, _ss_key* ss) {
  wipe_object(*ss);
  if (agree(call, "__ecdh_compute", pub, as_len(pub_len), priv,
            as_len(priv_len), ss->buf) != 0) {
    wipe_object(*ss);
    return -1;
  }
  ss->len = kSecretLen;
  return 0;
}

}  // namespace zul

// ---------------------------------------------------------------------------
// Exported key-pair generation.

int ecdh_GenKeyPair(_kek* pub, _kek* priv) {
  zul::ErrorQueueScope errors;
  return zul::gen_keypair(nullptr, "ecdh_GenKeyPair", pub, priv);
}

int ecdh_gen_keypair(_kek_short* pub, _kek_short* priv) {
  zul::ErrorQueueScope errors;
  return zul::gen_keypair(nullptr, "ecdh_gen_keypair", pub, priv);
}
