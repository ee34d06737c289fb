// ECDH on NIST P-256: key pairs, point and scalar encodings, the SHA-256
// derived key agreement, DEK wrapping under a public KEK and shared-secret
// derivation for callers.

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

EcdhComputeKeyFn ecdh_compute_key_fn = ECDH_compute_key;

}  // namespace zul

namespace {

constexpr int kCurve = NID_X9_62_prime256v1;
constexpr size_t kSecretLen = 32;
constexpr size_t kPointAreaLen = 256;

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

// ---------------------------------------------------------------------------
// Key pairs.

// Step that failed while writing a generated pair, as logged.
int extract_failed(int count) {
  zul::log_info("extract_pub_key failed. [%d]\n", count);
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
  if (d == nullptr) {
    zul::log_info("failed to EC_KEY_get0_private_key..\n");
    return extract_failed(-1);
  }
  if (static_cast<size_t>(BN_num_bytes(d)) > sizeof(priv->buf)) {
    return extract_failed(-1);
  }
  const int priv_len = static_cast<int>(BN_bn2bin(d, priv->buf));
  if (priv_len <= 0) return extract_failed(priv_len);
  priv->type = KEK_TYPE_ECDH256_PRIV;
  priv->len = static_cast<uint32_t>(priv_len);
  return 0;
}

// Generates a P-256 pair into |pub| and |priv|, logging under |name|. Both
// records are untouched until a pair exists, and all zero after a later
// failure.
template <typename Record>
int gen_keypair(const char* name, Record* pub, Record* priv) {
  zul::BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) {
    zul::log_info("%s : BN_CTX generation failed.\n", name);
    return -1;
  }
  zul::EcKeyPtr key(EC_KEY_new_by_curve_name(kCurve));
  if (!key) {
    zul::log_info("%s ::  EC_KEY_new_by_curve_name failed\n", name);
    return -1;
  }
  if (EC_KEY_generate_key(key.get()) != 1) {
    zul::log_info("%s :: EC_KEY_generate_key failed\n", name);
    return -1;
  }
  zul::wipe_object(*pub);
  zul::wipe_object(*priv);
  if (store_pair(ctx.get(), key.get(), pub, priv) != 0) {
    zul::wipe_object(*pub);
    zul::wipe_object(*priv);
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Key agreement.

// Fails a point decoding step of ecdh_setDPub.
int set_pub_failed() {
  zul::log_info("EC_POINT_bn2point error!\n");
  zul::log_info("%s error..\n", "ecdh_setDPub");
  return -1;
}

// Decodes the minimal-length form of |n| as a point of |group|. Returns the
// point, or null (logging nothing).
EC_POINT* decode_point(BN_CTX* ctx, const EC_GROUP* group, const BIGNUM* n) {
  // BN_num_bytes is int in OpenSSL and unsigned in BoringSSL.
  const size_t len = static_cast<size_t>(BN_num_bytes(n));
  if (len == 0) return nullptr;
  zul::OpensslBytesPtr bytes(static_cast<unsigned char*>(OPENSSL_malloc(len)));
  if (!bytes) return nullptr;
  const size_t written = BN_bn2bin(n, bytes.get());
  if (written == 0) return nullptr;
  zul::EcPointPtr point(EC_POINT_new(group));
  if (!point) return nullptr;
  if (EC_POINT_oct2point(group, point.get(), bytes.get(), written, ctx) != 1) {
    return nullptr;
  }
  return point.release();
}

// Agrees the 32-byte secret of the peer's point |pub| and the scalar |priv|
// into |out| (32 bytes), logging under |name|. Returns 0, or -1 with
// nothing meaningful in |out| (the caller clears it).
int agree(const char* name, unsigned char* pub, int pub_len,
          unsigned char* priv, int priv_len, unsigned char* out) {
  zul::BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) {
    zul::log_info("%s : BN_CTX generation failed.\n", name);
    return -1;
  }
  zul::EcKeyPtr peer(EC_KEY_new_by_curve_name(kCurve));
  zul::EcKeyPtr own(EC_KEY_new_by_curve_name(kCurve));
  if (!peer || !own) return -1;
  if (ecdh_setDPub(ctx.get(), EC_KEY_get0_group(own.get()), pub, pub_len,
                   peer.get()) != 0) {
    zul::log_info("%s set_pubkey failed\n", name);
    return -1;
  }
  if (ecdh_setDPri(ctx.get(), priv, priv_len, own.get()) != 0) {
    zul::log_info("%s set_prikey failed\n", name);
    return -1;
  }
  // OpenSSL reports a failed agreement as 0, BoringSSL as -1; only the full
  // digest length means the derivation ran.
  const int n = zul::ecdh_compute_key_fn(out, kSecretLen,
                                         EC_KEY_get0_public_key(peer.get()),
                                         own.get(), ecdh_sha256);
  // BoringSSL leaves the shared x coordinate in its frame.
  zul::wipe_stack();
  if (n != static_cast<int>(kSecretLen)) {
    zul::log_info("%s : ECDH_compute_key failed. [%d]\n", name, n);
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
// Encodings.

int ecdh_getDPub(BN_CTX* ctx, const EC_KEY* key, unsigned char* out) {
  memset(out, 0, kPointAreaLen);
  if (ctx == nullptr || key == nullptr) {
    zul::log_info("%s :: invalid arguments.. ctx:%p pub_key:%p\n",
                  "ecdh_getDPub", static_cast<void*>(ctx),
                  static_cast<const void*>(key));
    return -1;
  }
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const EC_POINT* point = EC_KEY_get0_public_key(key);
  const point_conversion_form_t form = EC_KEY_get_conv_form(key);
  zul::BignumPtr n;
  if (group != nullptr && point != nullptr) {
    const size_t len = EC_POINT_point2oct(group, point, form, nullptr, 0, ctx);
    zul::OpensslBytesPtr bytes(
        len == 0 ? nullptr : static_cast<unsigned char*>(OPENSSL_malloc(len)));
    if (bytes &&
        EC_POINT_point2oct(group, point, form, bytes.get(), len, ctx) == len &&
        len <= static_cast<size_t>(INT_MAX)) {
      n.reset(bin2bn(bytes.get(), static_cast<int>(len)));
    }
  }
  if (!n || static_cast<size_t>(BN_num_bytes(n.get())) > kPointAreaLen) {
    zul::log_info("failed to EC_KEY_get0_public_key..\n");
    return -1;
  }
  return static_cast<int>(BN_bn2bin(n.get(), out));
}

int ecdh_setDPub(BN_CTX* ctx, const EC_GROUP* group, unsigned char* point,
                 int len, EC_KEY* key) {
  if (ctx == nullptr || group == nullptr || key == nullptr) {
    zul::log_info("%s :: invalid arguments.. group:%p ctx:%p pub_key:%p\n",
                  "ecdh_setDPub", static_cast<const void*>(group),
                  static_cast<void*>(ctx), static_cast<void*>(key));
    return -1;
  }
  zul::BignumPtr n(bin2bn(point, len));
  if (!n) {
    zul::log_info("failed to BN_bin2bn.. \n");
    return -1;
  }
  zul::EcPointPtr decoded(decode_point(ctx, group, n.get()));
  if (!decoded) return set_pub_failed();
  // OpenSSL frees a key's group before copying the new one, so a key is
  // never given its own group again.
  if (EC_KEY_get0_group(key) != group && EC_KEY_set_group(key, group) != 1) {
    zul::log_info("EC_KEY_set_group error!\n");
    zul::log_info("%s error..\n", "ecdh_setDPub");
    return -1;
  }
  if (EC_KEY_set_public_key(key, decoded.get()) != 1) {
    zul::log_info("EC_KEY_set_public_key error!\n");
    zul::log_info("%s error..\n", "ecdh_setDPub");
    return -1;
  }
  return 0;
}

int ecdh_setDPri(BN_CTX* ctx, unsigned char* scalar, int len, EC_KEY* key) {
  if (ctx == nullptr || key == nullptr) {
    // The labels are historical: the values are the context and the key.
    zul::log_info("%s :: invalid arguments.. group:%p pub_key:%p\n",
                  "ecdh_setDPri", static_cast<void*>(ctx),
                  static_cast<void*>(key));
    return -1;
  }
  if (len < 0) {
    zul::log_info("failed to BN_bin2bn.. \n");
    return -1;
  }
  // The scalar at the group's width: a shorter encoding is padded on the
  // left, and of a longer one the bytes before the last 32 must all be zero.
  // Only the encoding's length, which is public, decides what is read.
  const size_t given = static_cast<size_t>(len);
  const size_t extra = given > kScalarLen ? given - kScalarLen : 0;
  zul::Wiped<std::array<unsigned char, kScalarLen>> fixed;
  if (given > extra) {
    memcpy(fixed->data() + kScalarLen - (given - extra), scalar + extra,
           given - extra);
  }
  const zul::ct::Mask high_zero = zul::ct::bytes_zero(scalar, extra);
  zul::BignumPtr d(bin2bn(fixed->data(), static_cast<int>(kScalarLen)));
  if (!d) {
    zul::log_info("failed to BN_bin2bn.. \n");
    return -1;
  }
  // Zero and scalars of the group order or above are refused here on every
  // backend: some libcrypto versions store them and fail only later. The
  // check runs over the fixed width; whether the scalar is in range is the
  // one bit released.
  const zul::ct::Mask in_range =
      high_zero & ~zul::ct::bytes_zero(fixed->data(), kScalarLen) &
      zul::ct::bytes_lt(fixed->data(), kOrder, kScalarLen);
  const EC_GROUP* group = EC_KEY_get0_group(key);
  if (group == nullptr || EC_GROUP_get_curve_name(group) != kCurve ||
      zul::ct::declassify(in_range & 1) == 0 ||
      EC_KEY_set_private_key(key, d.get()) != 1) {
    zul::log_info("Failed to EC_KEY_set_private_key..\n");
    return -1;
  }
  return 0;
}

void* ecdh_sha256(const void* in, size_t inlen, void* out, size_t* outlen) {
  if (*outlen < kSecretLen) return nullptr;
  *outlen = kSecretLen;
  if (inlen > UINT_MAX || hashSHA256(static_cast<unsigned char*>(out),
                                     static_cast<const unsigned char*>(in),
                                     static_cast<unsigned int>(inlen)) != 0) {
    zul::log_info("%s error\n", "ecdh_sha256");
    return nullptr;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Key agreement.

int ecdh_compute(_kek* pub, _kek* priv, _key* session) {
  zul::wipe_object(*session);
  if (pub->len > KEK_MAXLEN || priv->len > KEK_MAXLEN) {
    zul::log_info("%s : key length exceeds KEK_MAXLEN\n", "ecdh_compute");
    return -1;
  }
  if (agree("ecdh_compute", pub->buf, static_cast<int>(pub->len), priv->buf,
            static_cast<int>(priv->len), session->buf) != 0) {
    zul::wipe_object(*session);
    return -1;
  }
  session->type = DEK_TYPE_PLAIN;
  session->len = kSecretLen;
  return 0;
}

int __ecdh_compute(unsigned char* pub, unsigned int pub_len,
                   unsigned char* priv, unsigned int priv_len, _ss_key* ss) {
  zul::wipe_object(*ss);
  if (agree("__ecdh_compute", pub, as_len(pub_len), priv, as_len(priv_len),
            ss->buf) != 0) {
    zul::wipe_object(*ss);
    return -1;
  }
  ss->len = kSecretLen;
  return 0;
}

// ---------------------------------------------------------------------------
// Exported key-pair generation.

int ecdh_GenKeyPair(_kek* pub, _kek* priv) {
  return gen_keypair("ecdh_GenKeyPair", pub, priv);
}

int ecdh_gen_keypair(_kek_short* pub, _kek_short* priv) {
  return gen_keypair("ecdh_gen_keypair", pub, priv);
}

// ---------------------------------------------------------------------------
// DEK wrapping.

namespace {

// The largest DEK whose ciphertext fits the efek field of a dh_payload64.
constexpr uint32_t kMaxWrapDekLen = 79;
// DEKs up to this length go into a dh_payload, longer ones into a
// dh_payload64.
constexpr uint32_t kMaxShortPayloadDekLen = 47;

constexpr uint32_t cipher_len(uint32_t n) { return 16 * (n / 16 + 1); }
static_assert(cipher_len(kMaxShortPayloadDekLen) <= sizeof(dh_payload::efek),
              "dh_payload holds its DEKs");
static_assert(cipher_len(kMaxWrapDekLen) <= sizeof(dh_payload64::efek),
              "dh_payload64 holds its DEKs");
static_assert(sizeof(dh_payload::dpub) == sizeof(dh_payload64::dpub),
              "one dpub size");

// Fills |payload| with the ciphertext and the fresh public point and copies
// it into |edek| as a type-6 record; edek->buf behind the payload is kept.
template <typename Payload>
void store_payload(const unsigned char* cipher, int cipher_len_bytes,
                   const _kek& fresh_pub, _key* edek) {
  zul::Wiped<Payload> payload;
  memcpy(payload->efek, cipher, static_cast<size_t>(cipher_len_bytes));
  payload->efek_len = static_cast<uint32_t>(cipher_len_bytes);
  memcpy(payload->dpub, fresh_pub.buf, fresh_pub.len);
  payload->dpub_len = fresh_pub.len;
  static_assert(sizeof(Payload) <= sizeof(edek->buf), "payload fits a _key");
  memcpy(edek->buf, payload.get(), sizeof(Payload));
  edek->type = DEK_TYPE_ECDH256_ENC;
  edek->len = sizeof(Payload);
}

// Agrees the session key of a wrap with a fresh pair and encrypts |dek|
// into |cipher| (80 bytes). Returns the ciphertext length and the fresh
// public key in |fresh_pub|, or -1 after the failure's line.
int encrypt_under_fresh_pair(_key* dek, _kek* kek, _kek* fresh_pub,
                             unsigned char* cipher) {
  zul::Wiped<_kek> fresh_priv;
  if (ecdh_GenKeyPair(fresh_pub, fresh_priv.get()) != 0) {
    zul::log_info("failed to generate new DH-pair\n");
    return -1;
  }
  zul::Wiped<_key> session;
  if (ecdh_compute(kek, fresh_priv.get(), session.get()) != 0) {
    zul::log_info("failed to compute session key");
    return -1;
  }
  session->len = kSecretLen;
  zul::wipe_object(*fresh_priv);
  if (fresh_pub->len > sizeof(dh_payload::dpub)) {
    zul::log_info("Fatal, length of data-DHpub can't exceed DEK_MAXLEN\n");
    return -1;
  }
  unsigned char iv[16] = {};
  const int r = aes_encrypt(dek->buf, dek->len, session->buf, iv, cipher);
  if (r < 0) {
    zul::log_info("Invalid EFEK length, can't be less than zero");
    return -1;
  }
  return r;
}

// Reads the payload of |edek|, checks its lengths and unwraps it with
// |kek| into |dek|. Returns 0 or -1.
template <typename Payload>
int unwrap_payload(const _key* edek, _key* dek, _kek* kek) {
  zul::Wiped<Payload> payload;
  memcpy(payload.get(), edek->buf, sizeof(Payload));
  if (payload->efek_len > sizeof(payload->efek) ||
      payload->dpub_len > sizeof(payload->dpub)) {
    zul::log_info("Invalid edek > efek_len : %d, dpub_len : %d \n",
                  static_cast<int>(payload->efek_len),
                  static_cast<int>(payload->dpub_len));
    return -1;
  }
  zul::Wiped<_kek> peer;
  peer->type = KEK_TYPE_ECDH256_PUB;
  peer->len = payload->dpub_len;
  memcpy(peer->buf, payload->dpub, payload->dpub_len);
  unsigned char cipher[sizeof(payload->efek)] = {};
  memcpy(cipher, payload->efek, payload->efek_len);

  zul::Wiped<_key> session;
  if (ecdh_compute(peer.get(), kek, session.get()) != 0) {
    // No session key: nothing is decrypted, and the DEK record says so as a
    // failed decryption does.
    dek->type = DEK_TYPE_PLAIN;
    dek->len = static_cast<uint32_t>(-1);
    return -1;
  }
  session->len = kSecretLen;
  zul::wipe_object(*peer);
  unsigned char iv[16] = {};
  const int r =
      aes_decrypt(cipher, payload->efek_len, session->buf, iv, dek->buf);
  dek->type = DEK_TYPE_PLAIN;
  dek->len = static_cast<uint32_t>(r);
  return r < 0 ? -1 : 0;
}

}  // namespace

int ecdh_encryptDEK(_key* dek, _key* edek, _kek* kek) {
  if (dek->type != DEK_TYPE_PLAIN || dek->len - 1 > DEK_MAXLEN - 1) {
    zul::log_info("Invalid fek > len : %d, type : %d \n",
                  static_cast<int>(dek->len), static_cast<int>(dek->type));
    return -1;
  }
  if (dek->len > kMaxWrapDekLen) {
    zul::log_info(
        "Invalid fek > len : %d, doesn't fit dh_payload64 (at most %d) \n",
        static_cast<int>(dek->len), static_cast<int>(kMaxWrapDekLen));
    return -1;
  }
  zul::Wiped<_kek> fresh_pub;
  unsigned char cipher[sizeof(dh_payload64::efek)] = {};
  const int r = encrypt_under_fresh_pair(dek, kek, fresh_pub.get(), cipher);
  if (r < 0) return -1;
  if (dek->len <= kMaxShortPayloadDekLen) {
    store_payload<dh_payload>(cipher, r, *fresh_pub, edek);
  } else {
    store_payload<dh_payload64>(cipher, r, *fresh_pub, edek);
  }
  zul::wipe(cipher, sizeof(cipher));
  return 0;
}

int ecdh_decryptEDEK(_key* edek, _key* dek, _kek* kek) {
  if (edek->type != DEK_TYPE_ECDH256_ENC || edek->len - 1 > DEK_MAXLEN - 1) {
    zul::log_info("Invalid edek > len : %d, type : %d \n",
                  static_cast<int>(edek->len), static_cast<int>(edek->type));
    return -1;
  }
  if (edek->len == sizeof(dh_payload64)) {
    return unwrap_payload<dh_payload64>(edek, dek, kek);
  }
  if (edek->len == sizeof(dh_payload)) {
    return unwrap_payload<dh_payload>(edek, dek, kek);
  }
  zul::log_info(
      "Invalid dek > len : %d type :%d, doesn't fit neither dh_payload nor "
      "dh_payload64",
      static_cast<int>(edek->len), static_cast<int>(DEK_TYPE_ECDH256_ENC));
  return -1;
}

// ---------------------------------------------------------------------------
// Shared-secret derivation.

namespace {

// Layout of a type-9 result: the fresh public key, then the secret.
struct SsWithPub {
  _kek_short pub;
  _ss_key ss;
};
static_assert(sizeof(SsWithPub) == 300, "type-9 result layout");

// Agrees a secret between the caller's public |kek| and a fresh pair; on
// success |result| gets type 9, len 300 and buf[0..299].
int derive_with_fresh_pair(_key* result, _kek* kek) {
  zul::Wiped<SsWithPub> out;
  zul::Wiped<_kek_short> fresh_priv;
  if (ecdh_gen_keypair(&out->pub, fresh_priv.get()) != 0) {
    zul::log_info("ecdh: failed to generate new key pair\n");
    return -1;
  }
  if (out->pub.len > KEK_SHORT_MAXLEN) {
    zul::log_info("ecdh: data pub key exceeds maximum length\n");
    return -1;
  }
  // A failed agreement is reported here, so the length set below never
  // stands for a secret that was not computed.
  if (__ecdh_compute(kek->buf, kek->len, fresh_priv->buf, fresh_priv->len,
                     &out->ss) != 0) {
    zul::log_info("ecdh: failed to compute ss");
    return -1;
  }
  out->ss.len = SS_KEY_LEN;
  memcpy(result->buf, out.get(), sizeof(SsWithPub));
  result->type = DEK_TYPE_SS_WITH_PUB;
  result->len = sizeof(SsWithPub);
  return 0;
}

// Agrees a secret between the public key carried in |request| and the
// caller's private |kek|; on success |result| gets type 8, len 36 and
// buf[0..35].
int derive_with_given_key(const _key* request, _key* result, _kek* kek) {
  zul::Wiped<_kek_short> peer;
  memcpy(peer.get(), request->buf, sizeof(_kek_short));
  if (peer->len > KEK_SHORT_MAXLEN) {
    zul::log_info("ecdh: data pub key exceeds maximum length\n");
    return -1;
  }
  zul::Wiped<_ss_key> ss;
  if (__ecdh_compute(peer->buf, peer->len, kek->buf, kek->len, ss.get()) != 0) {
    zul::log_info("ecdh: failed to compute ss");
    return -1;
  }
  memcpy(result->buf, ss.get(), sizeof(_ss_key));
  result->type = DEK_TYPE_SS;
  result->len = sizeof(_ss_key);
  return 0;
}

}  // namespace

int ecdh_deriveSS(_key* request, _key* result, _kek* kek) {
  const bool fresh_pair = request->type == DEK_TYPE_SS_REQUEST;
  if (!fresh_pair && (request->type != DEK_TYPE_ECDH256_ENC ||
                      request->len != sizeof(_kek_short))) {
    zul::log_info("ecdh: invalid input parameter\n");
    return -1;
  }
  if (kek->len > KEK_MAXLEN) {
    zul::log_info("ecdh: key length exceeds maximum length\n");
    return -1;
  }
  return fresh_pair ? derive_with_fresh_pair(result, kek)
                    : derive_with_given_key(request, result, kek);
}
