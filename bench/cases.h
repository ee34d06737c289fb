// SPDX-License-Identifier: Apache-2.0
// The benchmarked operations, shared by the timing benchmark (zul_bench.cc)
// and the instruction-count driver (zul_callgrind.cc). Every exported
// operation comes in up to four variants:
//   lib     - the library's exported function;
//   raw     - the same libcrypto primitives with every object kept across
//             calls (the limit of what any implementation could reach; a
//             kept cipher context is only re-keyed, not set up again);
//   percall - the same primitives with every object the operation needs
//             created and released within the call (what an implementation
//             that keeps no state can reach: the ceiling for the library);
//   format  - where the stored records or the exported signatures rule out
//             something cheaper, that cheaper form (a short DH exponent,
//             RSA with CRT values, AES and HMAC contexts kept by the caller),
//             to state what the format costs.
// Each variant aborts when its operation fails, so a benchmark never times
// a failure path.

#ifndef ZUL_BENCH_CASES_H_
#define ZUL_BENCH_CASES_H_

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bare_requests.h"
#include "common/backend.h"
#include "driver/dek_ioctl.h"
#include "emulator/emulator.h"
#include "zul_crypto.h"

namespace zul_bench {

inline void check(bool ok, const char* what) {
  if (!ok) {
    // The process ends here; a failed write cannot be reported anyway.
    (void)fprintf(stderr, "benchmark operation failed: %s\n", what);
    abort();
  }
}

struct Case {
  std::string op;
  // Calls per instruction count (callgrind is slow on the big ones).
  int cg_calls = 20;
  std::function<void()> lib, raw, percall, format;
};

// The variants a case defines, each with its name in the results
// ("OP/NAME"), in a fixed order.
inline std::vector<std::pair<const char*, std::function<void()>>> variants(
    const Case& c) {
  std::vector<std::pair<const char*, std::function<void()>>> v;
  for (const auto& named :
       {std::make_pair("lib", &c.lib), std::make_pair("raw", &c.raw),
        std::make_pair("percall", &c.percall),
        std::make_pair("format", &c.format)}) {
    if (*named.second) v.emplace_back(named.first, *named.second);
  }
  return v;
}

inline constexpr int kPersona = 0;

// Where results of trivial operations go, so that they are not dropped.
inline volatile long long benchmark_sink_;

inline _key plain_dek(unsigned int len) {
  _key dek{};
  dek.len = len;
  for (unsigned int i = 0; i < len; ++i)
    dek.buf[i] = static_cast<unsigned char>(i + 1);
  return dek;
}

// ---------------------------------------------------------------------------
// Building blocks of the raw and per-call variants.

inline void* kdf_sha256(const void* in, size_t inlen, void* out,
                        size_t* outlen) {
  if (*outlen < 32) return nullptr;
  *outlen = 32;
  SHA256(static_cast<const unsigned char*>(in), inlen,
         static_cast<unsigned char*>(out));
  return out;
}

// A context kept across calls of aes_cbc: set to AES-256-CBC once, so that
// each call only re-keys it.
inline EVP_CIPHER_CTX* kept_aes_context() {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  check(ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, nullptr,
                                 nullptr, 1) == 1,
        "kept cipher");
  return ctx;
}

// AES-256-CBC with a context made and set up per call, or with |kept| (from
// kept_aes_context), which is only given the key, IV and direction.
inline int aes_cbc(EVP_CIPHER_CTX* kept, bool enc, const unsigned char* in,
                   int len, const unsigned char* key, unsigned char* out) {
  const unsigned char iv[16] = {};
  EVP_CIPHER_CTX* ctx = kept ? kept : EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = kept ? nullptr : EVP_aes_256_cbc();
  int a = 0, b = 0;
  const bool ok = ctx &&
                  EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, enc) == 1 &&
                  EVP_CipherUpdate(ctx, out, &a, in, len) == 1 &&
                  EVP_CipherFinal_ex(ctx, out + a, &b) == 1;
  if (!kept) EVP_CIPHER_CTX_free(ctx);
  return ok ? a + b : -1;
}

inline EC_POINT* decode(const EC_GROUP* g, const unsigned char* p, size_t n,
                        BN_CTX* bn) {
  EC_POINT* pt = EC_POINT_new(g);
  check(pt && EC_POINT_oct2point(g, pt, p, n, bn) == 1, "decode point");
  return pt;
}

// The ECDH steps of the library's operations, on objects made per call
// (|kept| null) or kept in |kept|.
struct EcdhKept {
  EC_GROUP* group = nullptr;
  EC_KEY* gen = nullptr;  // generation key
  EC_KEY* own = nullptr;  // agreement key (the KEK's scalar)
  EC_POINT* peer = nullptr;
  BN_CTX* bn = nullptr;
  EVP_CIPHER_CTX* cipher = nullptr;
};

// A wrap: a fresh pair, its point encoded, the agreement with |kek|'s point,
// AES of the DEK into a dh_payload.
inline void ecdh_wrap_steps(EcdhKept* k, const _kek& kek, const _key& dek,
                            _key* edek) {
  BN_CTX* bn = k ? k->bn : BN_CTX_new();
  EC_KEY* gen = k ? k->gen : EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  check(bn && gen && EC_KEY_generate_key(gen) == 1, "generate");
  const EC_GROUP* g = EC_KEY_get0_group(gen);
  dh_payload payload{};
  payload.dpub_len = static_cast<uint32_t>(
      EC_POINT_point2oct(g, EC_KEY_get0_public_key(gen),
                         POINT_CONVERSION_UNCOMPRESSED, payload.dpub, 65, bn));
  EC_POINT* peer = k ? k->peer : decode(g, kek.buf, kek.len, bn);
  unsigned char session[32];
  check(ECDH_compute_key(session, 32, peer, gen, kdf_sha256) == 32, "agree");
  const int n = aes_cbc(k ? k->cipher : nullptr, true, dek.buf,
                        static_cast<int>(dek.len), session, payload.efek);
  check(n > 0, "aes");
  payload.efek_len = static_cast<uint32_t>(n);
  OPENSSL_cleanse(session, sizeof(session));
  memcpy(edek->buf, &payload, sizeof(payload));
  edek->type = DEK_TYPE_ECDH256_ENC;
  edek->len = sizeof(payload);
  if (!k) {
    EC_POINT_free(peer);
    EC_KEY_free(gen);
    BN_CTX_free(bn);
  }
}

// An unwrap: the stored point decoded, the KEK's scalar made a key, the
// agreement, AES.
inline void ecdh_unwrap_steps(EcdhKept* k, const _kek& priv, const _key& edek,
                              _key* dek) {
  dh_payload payload;
  memcpy(&payload, edek.buf, sizeof(payload));
  BN_CTX* bn = k ? k->bn : BN_CTX_new();
  EC_KEY* own = k ? k->own : EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  check(bn && own, "objects");
  const EC_GROUP* g = EC_KEY_get0_group(own);
  if (!k) {
    BIGNUM* d = BN_bin2bn(priv.buf, static_cast<int>(priv.len), nullptr);
    check(d && EC_KEY_set_private_key(own, d) == 1, "scalar");
    BN_clear_free(d);
  }
  EC_POINT* peer = decode(g, payload.dpub, payload.dpub_len, bn);
  unsigned char session[32];
  check(ECDH_compute_key(session, 32, peer, own, kdf_sha256) == 32, "agree");
  const int n = aes_cbc(k ? k->cipher : nullptr, false, payload.efek,
                        static_cast<int>(payload.efek_len), session, dek->buf);
  check(n > 0, "aes");
  OPENSSL_cleanse(session, sizeof(session));
  dek->type = DEK_TYPE_PLAIN;
  dek->len = static_cast<uint32_t>(n);
  EC_POINT_free(peer);
  if (!k) {
    EC_KEY_free(own);
    BN_CTX_free(bn);
  }
}

inline EcdhKept* make_kept(const _kek& pub, const _kek& priv) {
  auto* k = new EcdhKept;
  k->bn = BN_CTX_new();
  k->gen = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  k->own = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  const EC_GROUP* g = EC_KEY_get0_group(k->own);
  BIGNUM* d = BN_bin2bn(priv.buf, static_cast<int>(priv.len), nullptr);
  check(d && EC_KEY_set_private_key(k->own, d) == 1, "kept scalar");
  BN_clear_free(d);
  k->peer = decode(g, pub.buf, pub.len, k->bn);
  k->cipher = kept_aes_context();
  return k;
}

// A pair generated into two records.
inline void ecdh_pair_steps(EC_KEY* kept, BN_CTX* kept_bn, _kek* pub,
                            _kek* priv) {
  BN_CTX* bn = kept_bn ? kept_bn : BN_CTX_new();
  EC_KEY* key = kept ? kept : EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  check(bn && key && EC_KEY_generate_key(key) == 1, "generate");
  memset(pub, 0, sizeof(*pub));
  memset(priv, 0, sizeof(*priv));
  pub->len = static_cast<uint32_t>(
      EC_POINT_point2oct(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key),
                         POINT_CONVERSION_UNCOMPRESSED, pub->buf, 65, bn));
  pub->type = KEK_TYPE_ECDH256_PUB;
  priv->len =
      static_cast<uint32_t>(BN_bn2bin(EC_KEY_get0_private_key(key), priv->buf));
  priv->type = KEK_TYPE_ECDH256_PRIV;
  if (!kept) EC_KEY_free(key);
  if (!kept_bn) BN_CTX_free(bn);
}

// An agreement of a point and a scalar given as bytes into SHA-256 of x.
inline void ecdh_agree_steps(EcdhKept* k, const unsigned char* pub,
                             size_t pub_len, const _kek& priv,
                             unsigned char out[32]) {
  BN_CTX* bn = k ? k->bn : BN_CTX_new();
  EC_KEY* own = k ? k->own : EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  check(bn && own, "objects");
  if (!k) {
    BIGNUM* d = BN_bin2bn(priv.buf, static_cast<int>(priv.len), nullptr);
    check(d && EC_KEY_set_private_key(own, d) == 1, "scalar");
    BN_clear_free(d);
  }
  // A point given as bytes comes with each request and is decoded per call,
  // as an unwrap decodes its stored point; with |pub| null the kept one is
  // used.
  EC_POINT* peer = k && pub == nullptr
                       ? k->peer
                       : decode(EC_KEY_get0_group(own), pub, pub_len, bn);
  check(ECDH_compute_key(out, 32, peer, own, kdf_sha256) == 32, "agree");
  if (!k || pub != nullptr) EC_POINT_free(peer);
  if (!k) {
    EC_KEY_free(own);
    BN_CTX_free(bn);
  }
}

// ---------------------------------------------------------------------------
// DH group 14.

inline DH* dh_group() {
  DH* dh = get_DH();
  check(dh != nullptr, "group");
  return dh;
}

// A DH wrap: a fresh exponent of |bits| bits (0: the libcrypto's default,
// as the library has it), its public value, the agreement with |peer|, AES.
// |kept| is a group kept across calls, or null; on it |bits| must be given.
inline void dh_wrap_steps(DH* kept, int bits, const BIGNUM* peer,
                          const _key& dek, _key* edek) {
  DH* dh = kept ? kept : dh_group();
  if (kept) {
    // A fresh pair on the kept group: drop the previous one.
    BIGNUM* x = BN_new();
    check(x != nullptr, "x");
    if (bits > 0) {
      check(BN_rand(x, bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1,
            "short x");
    } else {
      const BIGNUM* p = nullptr;
      DH_get0_pqg(dh, &p, nullptr, nullptr);
      check(BN_rand_range(x, p) == 1, "x");
    }
    check(DH_set0_key(dh, nullptr, x) == 1, "set x");
  } else if (bits > 0) {
    BIGNUM* x = BN_new();
    check(x && BN_rand(x, bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1,
          "short x");
    check(DH_set0_key(dh, nullptr, x) == 1, "set x");
  }
  check(DH_generate_key(dh) == 1, "generate");
  dh_payload payload{};
  const BIGNUM* y = nullptr;
  DH_get0_key(dh, &y, nullptr);
  payload.dpub_len = static_cast<uint32_t>(BN_bn2bin(y, payload.dpub));
  unsigned char secret[256];
  check(zul::dh_compute_padded(secret, peer, dh) == 256, "agree");
  const int n = aes_cbc(nullptr, true, dek.buf, static_cast<int>(dek.len),
                        secret, payload.efek);
  check(n > 0, "aes");
  payload.efek_len = static_cast<uint32_t>(n);
  OPENSSL_cleanse(secret, sizeof(secret));
  memcpy(edek->buf, &payload, sizeof(payload));
  edek->type = DEK_TYPE_DH_ENC;
  edek->len = sizeof(payload);
  if (!kept) DH_free(dh);
}

// ---------------------------------------------------------------------------
// RSA.

inline RSA* rsa_from_pair(const _kek& pair, bool with_private) {
  const unsigned m = (pair.buf[0] << 8) | pair.buf[1];
  const unsigned x = (pair.buf[2 + m] << 8) | pair.buf[3 + m];
  RSA* rsa = RSA_new();
  BIGNUM* n = BN_bin2bn(pair.buf + 2, static_cast<int>(m), nullptr);
  BIGNUM* e = BN_new();
  BIGNUM* d = with_private
                  ? BN_bin2bn(pair.buf + 4 + m, static_cast<int>(x), nullptr)
                  : nullptr;
  check(rsa && n && e && BN_set_word(e, 65537) == 1 &&
            RSA_set0_key(rsa, n, e, d) == 1,
        "rsa key");
  return rsa;
}

// The 256-byte block of a DEK.
inline void rsa_block(const _key& dek, unsigned char block[256]) {
  static constexpr unsigned char kMarker[4] = {0x5A, 0x55, 0x4C, 0x4B};
  memset(block, 0, 256);
  memcpy(block, kMarker, sizeof(kMarker));
  block[5] = static_cast<unsigned char>(dek.len);
  memcpy(block + 6, dek.buf, dek.len);
}

// ---------------------------------------------------------------------------
// The fixture: the keys, records and kept objects the cases use, and the
// buffers they read and write.

struct Fixture {
  _kek ecdh_pub{}, ecdh_priv{};
  _kek dh_pub{}, dh_priv{};
  _kek rsa_pair{};
  RSA* rsa_full = nullptr;  // the generated key, CRT values included
  _key dek32 = plain_dek(32), edek_ecdh{}, edek_dh{}, edek_rsa{}, out{};
  _key ss_request{}, ss_given{};
  EcdhKept* kept = nullptr;
  EC_KEY* kept_pair = nullptr;
  DH* kept_dh = nullptr;
  DH* kept_dh_priv = nullptr;  // the group with dh_priv's exponent
  // The length of the exponents the libcrypto picks for a fresh pair (short
  // on OpenSSL 3, full width on BoringSSL): the raw variants draw theirs at
  // it, so that they do the library's work.
  int dh_exponent_bits = 0;
  BIGNUM* dh_peer = nullptr;
  unsigned char dh_prime[256] = {};  // get_DH's prime, as bytes
  RSA* kept_rsa_pub = nullptr;
  RSA* kept_rsa_priv = nullptr;
  EVP_CIPHER_CTX* kept_cipher = nullptr;  // from kept_aes_context
  HMAC_CTX* kept_hmac = nullptr;          // keyed with key32
  _ZUL_CRYPTO* ctx = nullptr;
  int fd = -1;
  _key kernel_edek{};

  // Inputs of the primitives, and aes_encrypt's output of data[0..31].
  unsigned char data[4096] = {};
  unsigned char key32[32] = {1, 2, 3};
  unsigned char iv16[16] = {};
  unsigned char cipher48[48] = {};
  struct timeval tv_a = {100, 999999}, tv_b = {2000, 1};
  // Outputs, which no case reads.
  unsigned char sink[4096 + 64] = {};
  struct timeval tv_diff = {};
  _key out_dek{}, out_edek{};
  _kek out_pub{}, out_priv{}, out_kek{};
  _kek_short out_short_pub{}, out_short_priv{};
};

// Sets up the emulated driver (persona 0, requests not recorded) and every
// key the cases use.
inline std::shared_ptr<Fixture> make_fixture() {
  auto f = std::make_shared<Fixture>();
  zul_control::reset();
  check(zul_control::add_persona(kPersona), "persona");
  zul_control::record_requests(false);
  check(ecdh_GenKeyPair(&f->ecdh_pub, &f->ecdh_priv) == 0, "ecdh pair");
  check(dh_GenKeyPair(&f->dh_pub, &f->dh_priv) == 0, "dh pair");
  // The RSA pair from a key generated here, so that its CRT values exist.
  {
    RSA* rsa = RSA_new();
    BIGNUM* e = BN_new();
    check(rsa && e && BN_set_word(e, 65537) == 1 &&
              RSA_generate_key_ex(rsa, 2048, e, nullptr) == 1,
          "rsa generate");
    BN_free(e);
    const BIGNUM *n, *d;
    RSA_get0_key(rsa, &n, nullptr, &d);
    const int m = BN_num_bytes(n), x = BN_num_bytes(d);
    f->rsa_pair.buf[0] = static_cast<unsigned char>(m >> 8);
    f->rsa_pair.buf[1] = static_cast<unsigned char>(m);
    BN_bn2bin(n, f->rsa_pair.buf + 2);
    f->rsa_pair.buf[2 + m] = static_cast<unsigned char>(x >> 8);
    f->rsa_pair.buf[3 + m] = static_cast<unsigned char>(x);
    BN_bn2bin(d, f->rsa_pair.buf + 4 + m);
    f->rsa_pair.len = static_cast<uint32_t>(m + x + 4);
    f->rsa_full = rsa;
  }
  check(ecdh_encryptDEK(&f->dek32, &f->edek_ecdh, &f->ecdh_pub) == 0, "wrap");
  check(dh_encryptDEK(&f->dek32, &f->edek_dh, &f->dh_pub) == 0, "dh wrap");
  check(rsa_encryptByPub(&f->dek32, &f->edek_rsa, &f->rsa_pair) == 0, "rsa");
  f->ss_request.type = DEK_TYPE_SS_REQUEST;
  {
    _kek_short pub, priv;
    check(ecdh_gen_keypair(&pub, &priv) == 0, "short pair");
    f->ss_given.type = DEK_TYPE_ECDH256_ENC;
    f->ss_given.len = sizeof(_kek_short);
    memcpy(f->ss_given.buf, &pub, sizeof(pub));
  }
  f->kept = make_kept(f->ecdh_pub, f->ecdh_priv);
  f->kept_pair = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  f->kept_dh = dh_group();
  {
    BIGNUM* x =
        BN_bin2bn(f->dh_priv.buf, static_cast<int>(f->dh_priv.len), nullptr);
    check(x != nullptr, "dh exponent");
    f->dh_exponent_bits = BN_num_bits(x);
    BN_clear_free(x);
  }
  f->kept_dh_priv = dh_group();
  check(DH_set0_key(f->kept_dh_priv, nullptr,
                    BN_bin2bn(f->dh_priv.buf, static_cast<int>(f->dh_priv.len),
                              nullptr)) == 1,
        "kept dh exponent");
  f->dh_peer =
      BN_bin2bn(f->dh_pub.buf, static_cast<int>(f->dh_pub.len), nullptr);
  {
    DH* ref = get_DH();
    const BIGNUM* p = nullptr;
    DH_get0_pqg(ref, &p, nullptr, nullptr);
    check(BN_bn2bin(p, f->dh_prime) == sizeof(f->dh_prime), "prime");
    DH_free(ref);
  }
  f->kept_rsa_pub = rsa_from_pair(f->rsa_pair, false);
  f->kept_rsa_priv = rsa_from_pair(f->rsa_pair, true);
  f->kept_cipher = kept_aes_context();
  f->kept_hmac = HMAC_CTX_new();
  check(f->kept_hmac && HMAC_Init_ex(f->kept_hmac, f->key32, 32, EVP_sha256(),
                                     nullptr) == 1,
        "kept hmac");
  check(aes_cbc(nullptr, true, f->data, 32, f->key32, f->cipher48) == 48,
        "aes input");
  f->ctx = new_ZUL_CRYPTO(kPersona);
  check(f->ctx != nullptr, "context");
  f->fd = f->ctx->fd;
  _key dek = f->dek32;
  check(encrypt_dek(f->ctx, &dek, &f->kernel_edek) >= 0, "kernel wrap");
  return f;
}

// ---------------------------------------------------------------------------
// The variants, one function each, named OP_VARIANT; where two variants of
// an operation are the same steps, the function is named for the steps.

using Op = void (*)(Fixture&);

// --- primitives

inline void generate_dek_lib(Fixture& f) {
  check(generate_dek(&f.out) == 0, "generate_dek");
}
inline void random_dek(Fixture& f) {
  unsigned char b[32];
  check(RAND_bytes(b, 32) == 1, "rand");
  memcpy(f.out.buf, b, 32);
  OPENSSL_cleanse(b, 32);
  f.out.type = 0;
  f.out.len = 32;
}

inline void aes_encrypt_lib(Fixture& f) {
  check(aes_encrypt(f.data, 32, f.key32, f.iv16, f.sink) == 48, "aes_encrypt");
}
inline void aes_encrypt_percall(Fixture& f) {
  check(aes_cbc(nullptr, true, f.data, 32, f.key32, f.sink) == 48, "aes");
}
// A context kept by the caller, only re-keyed: what the signature (no
// context) rules out.
inline void aes_encrypt_kept(Fixture& f) {
  check(aes_cbc(f.kept_cipher, true, f.data, 32, f.key32, f.sink) == 48, "aes");
}

inline void aes_decrypt_lib(Fixture& f) {
  check(aes_decrypt(f.cipher48, 48, f.key32, f.iv16, f.sink) == 32,
        "aes_decrypt");
}
inline void aes_decrypt_percall(Fixture& f) {
  check(aes_cbc(nullptr, false, f.cipher48, 48, f.key32, f.sink) == 32, "aes");
}
inline void aes_decrypt_kept(Fixture& f) {
  check(aes_cbc(f.kept_cipher, false, f.cipher48, 48, f.key32, f.sink) == 32,
        "aes");
}

template <unsigned kLen>
void hash_lib(Fixture& f) {
  check(hashSHA256(f.sink, f.data, kLen) == 0, "sha");
}
template <unsigned kLen>
void hash_steps(Fixture& f) {
  SHA256_CTX s;
  SHA256_Init(&s);
  SHA256_Update(&s, f.data, kLen);
  SHA256_Final(f.sink, &s);
  OPENSSL_cleanse(&s, sizeof(s));
}

inline void hmac_lib(Fixture& f) {
  check(hmacSHA256(f.sink, f.data, 64, f.key32, 32) == 0, "hmac");
}
inline void hmac_percall(Fixture& f) {
  unsigned int n = 0;
  check(HMAC(EVP_sha256(), f.key32, 32, f.data, 64, f.sink, &n) != nullptr &&
            n == 32,
        "hmac");
}
// A context keyed once, re-used: what the signature (no context) rules out.
inline void hmac_kept(Fixture& f) {
  unsigned int n = 0;
  check(HMAC_Init_ex(f.kept_hmac, nullptr, 0, nullptr, nullptr) == 1 &&
            HMAC_Update(f.kept_hmac, f.data, 64) == 1 &&
            HMAC_Final(f.kept_hmac, f.sink, &n) == 1 && n == 32,
        "hmac");
}

inline void timeval_diff_lib(Fixture& f) {
  benchmark_sink_ = timeval_diff(&f.tv_a, &f.tv_b, &f.tv_diff);
}
inline void timeval_steps(Fixture& f) {
  const long long us = (f.tv_b.tv_sec - f.tv_a.tv_sec) * 1000000LL +
                       (f.tv_b.tv_usec - f.tv_a.tv_usec);
  f.tv_diff.tv_sec = us / 1000000;
  f.tv_diff.tv_usec = us % 1000000;
  benchmark_sink_ = us / 1000;
}

inline void zero_out_lib(Fixture& f) { zeroOut(&f.out); }
inline void cleanse_out(Fixture& f) { OPENSSL_cleanse(&f.out, sizeof(f.out)); }

// --- ECDH

inline void ecdh_pair_lib(Fixture& f) {
  check(ecdh_GenKeyPair(&f.out_pub, &f.out_priv) == 0, "pair");
}
inline void ecdh_short_pair_lib(Fixture& f) {
  check(ecdh_gen_keypair(&f.out_short_pub, &f.out_short_priv) == 0, "pair");
}
inline void ecdh_pair_percall(Fixture& f) {
  ecdh_pair_steps(nullptr, nullptr, &f.out_pub, &f.out_priv);
}
inline void ecdh_pair_raw(Fixture& f) {
  ecdh_pair_steps(f.kept_pair, f.kept->bn, &f.out_pub, &f.out_priv);
}

inline void ecdh_wrap_lib(Fixture& f) {
  check(ecdh_encryptDEK(&f.dek32, &f.out_edek, &f.ecdh_pub) == 0, "wrap");
}
inline void ecdh_wrap_percall(Fixture& f) {
  ecdh_wrap_steps(nullptr, f.ecdh_pub, f.dek32, &f.out_edek);
}
inline void ecdh_wrap_raw(Fixture& f) {
  ecdh_wrap_steps(f.kept, f.ecdh_pub, f.dek32, &f.out_edek);
}

inline void ecdh_unwrap_lib(Fixture& f) {
  check(ecdh_decryptEDEK(&f.edek_ecdh, &f.out_dek, &f.ecdh_priv) == 0,
        "unwrap");
}
inline void ecdh_unwrap_percall(Fixture& f) {
  ecdh_unwrap_steps(nullptr, f.ecdh_priv, f.edek_ecdh, &f.out_dek);
}
inline void ecdh_unwrap_raw(Fixture& f) {
  ecdh_unwrap_steps(f.kept, f.ecdh_priv, f.edek_ecdh, &f.out_dek);
}

inline void ss_fresh_lib(Fixture& f) {
  check(ecdh_deriveSS(&f.ss_request, &f.out, &f.ecdh_pub) == 0, "ss");
}
// A fresh pair, then the agreement of the KEK's point with its scalar.
inline void ss_fresh_percall(Fixture& f) {
  _kek pub, priv;
  ecdh_pair_steps(nullptr, nullptr, &pub, &priv);
  ecdh_agree_steps(nullptr, f.ecdh_pub.buf, f.ecdh_pub.len, priv, f.out.buf);
}
inline void ss_fresh_raw(Fixture& f) {
  _kek pub, priv;
  EC_KEY* gen = f.kept->gen;
  ecdh_pair_steps(gen, f.kept->bn, &pub, &priv);
  check(ECDH_compute_key(f.out.buf, 32, f.kept->peer, gen, kdf_sha256) == 32,
        "agree");
}

inline void ss_given_lib(Fixture& f) {
  check(ecdh_deriveSS(&f.ss_given, &f.out, &f.ecdh_priv) == 0, "ss");
}
inline void ss_given_percall(Fixture& f) {
  ecdh_agree_steps(nullptr, f.ss_given.buf + 8, 65, f.ecdh_priv, f.out.buf);
}
inline void ss_given_raw(Fixture& f) {
  ecdh_agree_steps(f.kept, f.ss_given.buf + 8, 65, f.ecdh_priv, f.out.buf);
}

// --- DH

inline void get_dh_lib(Fixture&) { DH_free(get_DH()); }
// The prime read from its bytes per call, as a library that keeps no object
// must.
inline void dh_group_bytes(Fixture& f) {
  static const unsigned char two = 2;
  DH* dh = DH_new();
  BIGNUM* p = BN_bin2bn(f.dh_prime, sizeof(f.dh_prime), nullptr);
  BIGNUM* g = BN_bin2bn(&two, 1, nullptr);
  check(dh && p && g && DH_set0_pqg(dh, p, nullptr, g) == 1, "group");
  DH_free(dh);
}

inline void dh_pair_lib(Fixture& f) {
  check(dh_GenKeyPair(&f.out_pub, &f.out_priv) == 0, "dh pair");
}
inline void dh_pair_steps(Fixture& f, DH* dh) {
  check(DH_generate_key(dh) == 1, "generate");
  const BIGNUM *y, *x;
  DH_get0_key(dh, &y, &x);
  f.out_pub.len = static_cast<uint32_t>(BN_bn2bin(y, f.out_pub.buf));
  f.out_priv.len = static_cast<uint32_t>(BN_bn2bin(x, f.out_priv.buf));
}
inline void dh_pair_percall(Fixture& f) {
  DH* dh = dh_group();
  dh_pair_steps(f, dh);
  DH_free(dh);
}
inline void dh_pair_raw(Fixture& f) {
  BIGNUM* x = BN_new();
  check(x &&
            BN_rand(x, f.dh_exponent_bits, BN_RAND_TOP_ONE,
                    BN_RAND_BOTTOM_ANY) == 1 &&
            DH_set0_key(f.kept_dh, nullptr, x) == 1,
        "x");
  dh_pair_steps(f, f.kept_dh);
}

inline void dh_wrap_lib(Fixture& f) {
  check(dh_encryptDEK(&f.dek32, &f.out_edek, &f.dh_pub) == 0, "dh wrap");
}
inline void dh_wrap_percall(Fixture& f) {
  dh_wrap_steps(nullptr, 0, f.dh_peer, f.dek32, &f.out_edek);
}
inline void dh_wrap_raw(Fixture& f) {
  dh_wrap_steps(f.kept_dh, f.dh_exponent_bits, f.dh_peer, f.dek32, &f.out_edek);
}
// A 256-bit exponent (a 128-bit security level) on a group made per call.
inline void dh_wrap_format(Fixture& f) {
  dh_wrap_steps(nullptr, 256, f.dh_peer, f.dek32, &f.out_edek);
}

inline void dh_unwrap_lib(Fixture& f) {
  check(dh_decryptEDEK(&f.edek_dh, &f.out_dek, &f.dh_priv) == 0, "dh unwrap");
}
// The stored public value, the agreement, AES; on |kept| (holding the
// private exponent) or on a group made per call.
inline void dh_unwrap_steps(Fixture& f, DH* kept) {
  dh_payload payload;
  memcpy(&payload, f.edek_dh.buf, sizeof(payload));
  DH* dh = kept ? kept : dh_group();
  if (!kept) {
    BIGNUM* x =
        BN_bin2bn(f.dh_priv.buf, static_cast<int>(f.dh_priv.len), nullptr);
    check(x && DH_set0_key(dh, nullptr, x) == 1, "x");
  }
  BIGNUM* y =
      BN_bin2bn(payload.dpub, static_cast<int>(payload.dpub_len), nullptr);
  unsigned char secret[256];
  check(y && zul::dh_compute_padded(secret, y, dh) == 256, "agree");
  BN_free(y);
  // The library keys AES with the minimal-length secret's first bytes.
  size_t z = 0;
  while (z < 256 && secret[z] == 0) ++z;
  const int n =
      aes_cbc(nullptr, false, payload.efek, static_cast<int>(payload.efek_len),
              secret + z, f.out_dek.buf);
  check(n > 0, "aes");
  OPENSSL_cleanse(secret, sizeof(secret));
  if (!kept) DH_free(dh);
}
inline void dh_unwrap_percall(Fixture& f) { dh_unwrap_steps(f, nullptr); }
inline void dh_unwrap_raw(Fixture& f) { dh_unwrap_steps(f, f.kept_dh_priv); }

// --- RSA

inline void rsa_encrypt_lib(Fixture& f) {
  check(rsa_encryptByPub(&f.dek32, &f.out_edek, &f.rsa_pair) == 0, "rsa enc");
}
inline void rsa_encrypt_steps(Fixture& f, RSA* rsa) {
  unsigned char block[256];
  rsa_block(f.dek32, block);
  check(RSA_public_encrypt(256, block, f.out_edek.buf, rsa, RSA_NO_PADDING) ==
            256,
        "rsa enc");
  OPENSSL_cleanse(block, sizeof(block));
}
inline void rsa_encrypt_percall(Fixture& f) {
  RSA* rsa = rsa_from_pair(f.rsa_pair, false);
  rsa_encrypt_steps(f, rsa);
  RSA_free(rsa);
}
inline void rsa_encrypt_raw(Fixture& f) {
  rsa_encrypt_steps(f, f.kept_rsa_pub);
}

inline void rsa_decrypt_lib(Fixture& f) {
  check(rsa_decryptByPair(&f.edek_rsa, &f.out_dek, &f.rsa_pair) == 0,
        "rsa dec");
}
inline void rsa_decrypt_steps(Fixture& f, RSA* rsa) {
  unsigned char block[256];
  check(RSA_private_decrypt(256, f.edek_rsa.buf, block, rsa, RSA_NO_PADDING) ==
            256,
        "rsa dec");
  f.out_dek.len = block[5];
  memcpy(f.out_dek.buf, block + 6, f.out_dek.len);
  OPENSSL_cleanse(block, sizeof(block));
}
inline void rsa_decrypt_percall(Fixture& f) {
  RSA* rsa = rsa_from_pair(f.rsa_pair, true);
  rsa_decrypt_steps(f, rsa);
  RSA_free(rsa);
}
inline void rsa_decrypt_raw(Fixture& f) {
  rsa_decrypt_steps(f, f.kept_rsa_priv);
}
// The same key with its CRT values, which the stored pair does not hold.
inline void rsa_decrypt_format(Fixture& f) { rsa_decrypt_steps(f, f.rsa_full); }

inline void rsa_public_lib(Fixture& f) {
  f.out_kek.len = KEK_MAXLEN;
  rsa_getPublicKey(&f.rsa_pair, &f.out_kek);
}
inline void rsa_public_steps(Fixture& f) {
  f.out_kek.len = KEK_MAXLEN;
  const unsigned m = (f.rsa_pair.buf[0] << 8) | f.rsa_pair.buf[1];
  memmove(f.out_kek.buf, f.rsa_pair.buf, m + 2);
  f.out_kek.len = m + 2;
}

// --- kernel path: the library's request against the same request issued
// bare on the emulated driver.

inline void encrypt_dek_lib(Fixture& f) {
  f.out_dek = f.dek32;
  check(encrypt_dek(f.ctx, &f.out_dek, &f.out_edek) >= 0, "encrypt_dek");
}
inline void encrypt_dek_bare(Fixture& f) {
  f.out_dek = f.dek32;
  check(bare_encrypt(f.fd, kPersona, &f.out_dek, &f.out_edek), "ioctl");
}

inline void decrypt_edek_lib(Fixture& f) {
  check(decrypt_edek(f.ctx, &f.kernel_edek, 0, &f.out_dek) == 0, "decrypt");
}
inline void decrypt_edek_bare(Fixture& f) {
  check(bare_decrypt(f.fd, kPersona, &f.kernel_edek, &f.out_dek), "ioctl");
  f.out_dek.type = 0;
}

inline void get_kek_lib(Fixture& f) {
  check(zul_drv_get_kek(f.fd, kPersona, KEK_TYPE_ECDH256_PUB, &f.out_kek) == 0,
        "get_kek");
}
inline void get_kek_bare(Fixture& f) {
  check(bare_get_kek(f.fd, kPersona, KEK_TYPE_ECDH256_PUB, &f.out_kek),
        "ioctl");
}

inline void kek_avail_lib(Fixture& f) {
  check(is_kek_available(f.ctx, KEK_TYPE_ECDH256_PUB) == 1, "avail");
}
inline void kek_avail_bare(Fixture& f) {
  check(bare_is_kek_avail(f.fd, kPersona, KEK_TYPE_ECDH256_PUB), "ioctl");
}

inline void context_lib(Fixture&) {
  _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(kPersona);
  check(ctx != nullptr, "context");
  free_ZUL_CRYPTO(ctx);
}
inline void context_steps(Fixture&) {
  void* m = malloc(sizeof(_ZUL_CRYPTO));
  const int fd = open(zul::kDekDevicePath, O_RDWR | O_CLOEXEC);
  check(m && fd > 2, "open");
  close(fd);
  OPENSSL_cleanse(m, sizeof(_ZUL_CRYPTO));
  free(m);
}

// ---------------------------------------------------------------------------
// The cases: one row per operation.

struct Row {
  const char* op;
  Op lib, raw, percall, format;  // null: the operation has no such variant
  int cg_calls;
};

// clang-format off
inline constexpr Row kRows[] = {
  // op                    lib                  raw                percall              format               calls
  {"generate_dek",         generate_dek_lib,    random_dek,        random_dek,          nullptr,             20},
  {"aes_encrypt_32B",      aes_encrypt_lib,     aes_encrypt_kept,  aes_encrypt_percall, aes_encrypt_kept,    20},
  {"aes_decrypt_48B",      aes_decrypt_lib,     aes_decrypt_kept,  aes_decrypt_percall, aes_decrypt_kept,    20},
  {"hashSHA256_32B",       hash_lib<32>,        hash_steps<32>,    hash_steps<32>,      nullptr,             20},
  {"hashSHA256_4096B",     hash_lib<4096>,      hash_steps<4096>,  hash_steps<4096>,    nullptr,             20},
  {"hmacSHA256_64B",       hmac_lib,            hmac_kept,         hmac_percall,        hmac_kept,           20},
  {"timeval_diff",         timeval_diff_lib,    timeval_steps,     timeval_steps,       nullptr,             20},
  {"zeroOut",              zero_out_lib,        cleanse_out,       cleanse_out,         nullptr,             20},
  {"ecdh_GenKeyPair",      ecdh_pair_lib,       ecdh_pair_raw,     ecdh_pair_percall,   nullptr,             20},
  {"ecdh_gen_keypair",     ecdh_short_pair_lib, ecdh_pair_raw,     ecdh_pair_percall,   nullptr,             20},
  {"ecdh_encryptDEK",      ecdh_wrap_lib,       ecdh_wrap_raw,     ecdh_wrap_percall,   nullptr,             20},
  {"ecdh_decryptEDEK",     ecdh_unwrap_lib,     ecdh_unwrap_raw,   ecdh_unwrap_percall, nullptr,             20},
  {"ecdh_deriveSS_fresh",  ss_fresh_lib,        ss_fresh_raw,      ss_fresh_percall,    nullptr,             20},
  {"ecdh_deriveSS_given",  ss_given_lib,        ss_given_raw,      ss_given_percall,    nullptr,             20},
  {"get_DH",               get_dh_lib,          dh_group_bytes,    dh_group_bytes,      nullptr,             20},
  {"dh_GenKeyPair",        dh_pair_lib,         dh_pair_raw,       dh_pair_percall,     nullptr,              3},
  {"dh_encryptDEK",        dh_wrap_lib,         dh_wrap_raw,       dh_wrap_percall,     dh_wrap_format,       3},
  {"dh_decryptEDEK",       dh_unwrap_lib,       dh_unwrap_raw,     dh_unwrap_percall,   nullptr,              3},
  {"rsa_encryptByPub",     rsa_encrypt_lib,     rsa_encrypt_raw,   rsa_encrypt_percall, nullptr,             20},
  {"rsa_decryptByPair",    rsa_decrypt_lib,     rsa_decrypt_raw,   rsa_decrypt_percall, rsa_decrypt_format,   3},
  {"rsa_getPublicKey",     rsa_public_lib,      rsa_public_steps,  rsa_public_steps,    nullptr,             20},
  {"encrypt_dek",          encrypt_dek_lib,     encrypt_dek_bare,  encrypt_dek_bare,    nullptr,             20},
  {"decrypt_edek",         decrypt_edek_lib,    decrypt_edek_bare, decrypt_edek_bare,   nullptr,             20},
  {"zul_drv_get_kek",      get_kek_lib,         get_kek_bare,      get_kek_bare,        nullptr,             20},
  {"is_kek_available",     kek_avail_lib,       kek_avail_bare,    kek_avail_bare,      nullptr,             20},
  {"new_free_ZUL_CRYPTO",  context_lib,         context_steps,     context_steps,       nullptr,             20},
};
// clang-format on

// The rows as cases on |fx|.
inline std::vector<Case> make_cases(const std::shared_ptr<Fixture>& fx) {
  Fixture* f = fx.get();
  auto bind = [f](Op op) {
    return op ? std::function<void()>([f, op] { op(*f); })
              : std::function<void()>();
  };
  std::vector<Case> cases;
  for (const Row& row : kRows) {
    Case c;
    c.op = row.op;
    c.cg_calls = row.cg_calls;
    c.lib = bind(row.lib);
    c.raw = bind(row.raw);
    c.percall = bind(row.percall);
    c.format = bind(row.format);
    cases.push_back(c);
  }
  return cases;
}

}  // namespace zul_bench

#endif  // ZUL_BENCH_CASES_H_
