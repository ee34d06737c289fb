// SPDX-License-Identifier: Apache-2.0
// The benchmarked operations, shared by the timing benchmark (zul_bench.cc)
// and the instruction-count driver (zul_callgrind.cc). Every exported
// operation comes in up to four variants:
//   lib     - the library's exported function;
//   raw     - the same libcrypto primitives with every object kept across
//             calls (the limit of what any implementation could reach);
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
#include "fake_driver/fake_driver.h"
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

// AES-256-CBC with a context made per call, or with |kept|.
inline int aes_cbc(EVP_CIPHER_CTX* kept, bool enc, const unsigned char* in,
                   int len, const unsigned char* key, unsigned char* out) {
  const unsigned char iv[16] = {};
  EVP_CIPHER_CTX* ctx = kept ? kept : EVP_CIPHER_CTX_new();
  int a = 0, b = 0;
  const bool ok =
      EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, enc) == 1 &&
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
  k->cipher = EVP_CIPHER_CTX_new();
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
      check(BN_rand_range(x, DH_get0_p(dh)) == 1, "x");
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
  check(DH_compute_key_padded(secret, peer, dh) == 256, "agree");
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
// The cases.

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
  // The length of the exponents the libcrypto picks for a fresh pair (short
  // on OpenSSL 3, full width on BoringSSL): the raw variants draw theirs at
  // it, so that they do the library's work.
  int dh_exponent_bits = 0;
  BIGNUM* dh_peer = nullptr;
  RSA* kept_rsa_pub = nullptr;
  RSA* kept_rsa_priv = nullptr;
  EVP_CIPHER_CTX* kept_cipher = nullptr;
  HMAC_CTX* kept_hmac = nullptr;
  _ZUL_CRYPTO* ctx = nullptr;
  int fd = -1;
  _key kernel_edek{};
};

// Sets up the emulated driver (persona 0, requests not recorded) and every
// key the cases use.
inline std::shared_ptr<Fixture> make_fixture() {
  auto f = std::make_shared<Fixture>();
  zul_fake::reset();
  check(zul_fake::add_persona(kPersona), "persona");
  zul_fake::record_requests(false);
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
  f->dh_peer =
      BN_bin2bn(f->dh_pub.buf, static_cast<int>(f->dh_pub.len), nullptr);
  f->kept_rsa_pub = rsa_from_pair(f->rsa_pair, false);
  f->kept_rsa_priv = rsa_from_pair(f->rsa_pair, true);
  f->kept_cipher = EVP_CIPHER_CTX_new();
  f->kept_hmac = HMAC_CTX_new();
  f->ctx = new_ZUL_CRYPTO(kPersona);
  check(f->ctx != nullptr, "context");
  f->fd = f->ctx->fd;
  _key dek = f->dek32;
  check(encrypt_dek(f->ctx, &dek, &f->kernel_edek) >= 0, "kernel wrap");
  return f;
}

inline std::vector<Case> make_cases(const std::shared_ptr<Fixture>& fx) {
  Fixture* f = fx.get();
  std::vector<Case> cases;
  static unsigned char sink[4096 + 64];
  static unsigned char data[4096];
  static const unsigned char key32[32] = {1, 2, 3};
  static const unsigned char iv16[16] = {};

  // --- primitives
  {
    Case c;
    c.op = "generate_dek";
    c.lib = [f] { check(generate_dek(&f->out) == 0, "generate_dek"); };
    c.raw = c.percall = [f] {
      unsigned char b[32];
      check(RAND_bytes(b, 32) == 1, "rand");
      memcpy(f->out.buf, b, 32);
      OPENSSL_cleanse(b, 32);
      f->out.type = 0;
      f->out.len = 32;
    };
    cases.push_back(c);
  }
  {
    Case c;
    c.op = "aes_encrypt_32B";
    c.lib = [] {
      check(aes_encrypt(data, 32, const_cast<unsigned char*>(key32),
                        const_cast<unsigned char*>(iv16), sink) == 48,
            "aes_encrypt");
    };
    c.percall = [] {
      check(aes_cbc(nullptr, true, data, 32, key32, sink) == 48, "aes");
    };
    c.raw = c.format = [f] {
      check(aes_cbc(f->kept_cipher, true, data, 32, key32, sink) == 48, "aes");
    };
    cases.push_back(c);
  }
  {
    Case c;
    c.op = "aes_decrypt_48B";
    static unsigned char cipher[48];
    aes_cbc(nullptr, true, data, 32, key32, cipher);
    c.lib = [] {
      check(aes_decrypt(cipher, 48, const_cast<unsigned char*>(key32),
                        const_cast<unsigned char*>(iv16), sink) == 32,
            "aes_decrypt");
    };
    c.percall = [] {
      check(aes_cbc(nullptr, false, cipher, 48, key32, sink) == 32, "aes");
    };
    c.raw = c.format = [f] {
      check(aes_cbc(f->kept_cipher, false, cipher, 48, key32, sink) == 32,
            "aes");
    };
    cases.push_back(c);
  }
  for (size_t len : {size_t{32}, size_t{4096}}) {
    Case c;
    c.op = "hashSHA256_" + std::to_string(len) + "B";
    c.lib = [len] {
      check(hashSHA256(sink, data, static_cast<unsigned>(len)) == 0, "sha");
    };
    c.raw = c.percall = [len] {
      SHA256_CTX s;
      SHA256_Init(&s);
      SHA256_Update(&s, data, len);
      SHA256_Final(sink, &s);
      OPENSSL_cleanse(&s, sizeof(s));
    };
    cases.push_back(c);
  }
  {
    Case c;
    c.op = "hmacSHA256_64B";
    c.lib = [] { check(hmacSHA256(sink, data, 64, key32, 32) == 0, "hmac"); };
    c.percall = [] {
      unsigned int n = 0;
      check(HMAC(EVP_sha256(), key32, 32, data, 64, sink, &n) != nullptr &&
                n == 32,
            "hmac");
    };
    // A context keyed once, re-used: what the signature (no context) rules
    // out.
    HMAC_Init_ex(f->kept_hmac, key32, 32, EVP_sha256(), nullptr);
    c.raw = c.format = [f] {
      unsigned int n = 0;
      check(HMAC_Init_ex(f->kept_hmac, nullptr, 0, nullptr, nullptr) == 1 &&
                HMAC_Update(f->kept_hmac, data, 64) == 1 &&
                HMAC_Final(f->kept_hmac, sink, &n) == 1 && n == 32,
            "hmac");
    };
    cases.push_back(c);
  }
  {
    Case c;
    c.op = "timeval_diff";
    static struct timeval a = {100, 999999}, b = {2000, 1};
    static struct timeval d;
    c.lib = [] { benchmark_sink_ = timeval_diff(&a, &b, &d); };
    c.raw = c.percall = [] {
      long long us =
          (b.tv_sec - a.tv_sec) * 1000000LL + (b.tv_usec - a.tv_usec);
      d.tv_sec = us / 1000000;
      d.tv_usec = us % 1000000;
      benchmark_sink_ = us / 1000;
    };
    cases.push_back(c);
  }
  {
    Case c;
    c.op = "zeroOut";
    c.lib = [f] { zeroOut(&f->out); };
    c.raw = c.percall = [f] { OPENSSL_cleanse(&f->out, sizeof(f->out)); };
    cases.push_back(c);
  }

  // --- ECDH
  {
    Case c;
    c.op = "ecdh_GenKeyPair";
    static _kek pub, priv;
    c.lib = [] { check(ecdh_GenKeyPair(&pub, &priv) == 0, "pair"); };
    c.percall = [] { ecdh_pair_steps(nullptr, nullptr, &pub, &priv); };
    c.raw = [f] { ecdh_pair_steps(f->kept_pair, f->kept->bn, &pub, &priv); };
    cases.push_back(c);
  }
  {
    Case c;
    c.op = "ecdh_gen_keypair";
    static _kek_short pub, priv;
    static _kek lpub, lpriv;
    c.lib = [] { check(ecdh_gen_keypair(&pub, &priv) == 0, "pair"); };
    c.percall = [] { ecdh_pair_steps(nullptr, nullptr, &lpub, &lpriv); };
    c.raw = [f] { ecdh_pair_steps(f->kept_pair, f->kept->bn, &lpub, &lpriv); };
    cases.push_back(c);
  }
  {
    Case c;
    c.op = "ecdh_encryptDEK";
    static _key edek;
    c.lib = [f] {
      check(ecdh_encryptDEK(&f->dek32, &edek, &f->ecdh_pub) == 0, "wrap");
    };
    c.percall = [f] { ecdh_wrap_steps(nullptr, f->ecdh_pub, f->dek32, &edek); };
    c.raw = [f] { ecdh_wrap_steps(f->kept, f->ecdh_pub, f->dek32, &edek); };
    cases.push_back(c);
  }
  {
    Case c;
    c.op = "ecdh_decryptEDEK";
    static _key dek;
    c.lib = [f] {
      check(ecdh_decryptEDEK(&f->edek_ecdh, &dek, &f->ecdh_priv) == 0,
            "unwrap");
    };
    c.percall = [f] {
      ecdh_unwrap_steps(nullptr, f->ecdh_priv, f->edek_ecdh, &dek);
    };
    c.raw = [f] {
      ecdh_unwrap_steps(f->kept, f->ecdh_priv, f->edek_ecdh, &dek);
    };
    cases.push_back(c);
  }
  {
    Case c;
    c.op = "ecdh_deriveSS_fresh";
    static _key result;
    c.lib = [f] {
      check(ecdh_deriveSS(&f->ss_request, &result, &f->ecdh_pub) == 0, "ss");
    };
    // A fresh pair, then the agreement of the KEK's point with its scalar.
    c.percall = [f] {
      _kek pub, priv;
      ecdh_pair_steps(nullptr, nullptr, &pub, &priv);
      ecdh_agree_steps(nullptr, f->ecdh_pub.buf, f->ecdh_pub.len, priv,
                       result.buf);
    };
    c.raw = [f] {
      _kek pub, priv;
      EC_KEY* gen = f->kept->gen;
      ecdh_pair_steps(gen, f->kept->bn, &pub, &priv);
      check(ECDH_compute_key(result.buf, 32, f->kept->peer, gen, kdf_sha256) ==
                32,
            "agree");
    };
    cases.push_back(c);
  }
  {
    Case c;
    c.op = "ecdh_deriveSS_given";
    static _key result;
    c.lib = [f] {
      check(ecdh_deriveSS(&f->ss_given, &result, &f->ecdh_priv) == 0, "ss");
    };
    c.percall = [f] {
      ecdh_agree_steps(nullptr, f->ss_given.buf + 8, 65, f->ecdh_priv,
                       result.buf);
    };
    c.raw = [f] {
      ecdh_agree_steps(f->kept, f->ss_given.buf + 8, 65, f->ecdh_priv,
                       result.buf);
    };
    cases.push_back(c);
  }

  // --- DH
  {
    Case c;
    c.op = "get_DH";
    c.cg_calls = 20;
    c.lib = [] { DH_free(get_DH()); };
    // The prime read from its bytes per call, as a library that keeps no
    // object must.
    static unsigned char prime[256];
    {
      DH* ref = get_DH();
      const BIGNUM* p0 = nullptr;
      DH_get0_pqg(ref, &p0, nullptr, nullptr);
      check(BN_bn2bin(p0, prime) == sizeof(prime), "prime");
      DH_free(ref);
    }
    c.raw = c.percall = [] {
      static const unsigned char two = 2;
      DH* dh = DH_new();
      BIGNUM* p = BN_bin2bn(prime, sizeof(prime), nullptr);
      BIGNUM* g = BN_bin2bn(&two, 1, nullptr);
      check(dh && p && g && DH_set0_pqg(dh, p, nullptr, g) == 1, "group");
      DH_free(dh);
    };
    cases.push_back(c);
  }
  {
    Case c;
    c.op = "dh_GenKeyPair";
    c.cg_calls = 3;
    static _kek pub, priv;
    c.lib = [] { check(dh_GenKeyPair(&pub, &priv) == 0, "dh pair"); };
    auto steps = [](DH* dh) {
      check(DH_generate_key(dh) == 1, "generate");
      const BIGNUM *y, *x;
      DH_get0_key(dh, &y, &x);
      pub.len = static_cast<uint32_t>(BN_bn2bin(y, pub.buf));
      priv.len = static_cast<uint32_t>(BN_bn2bin(x, priv.buf));
    };
    c.percall = [steps] {
      DH* dh = dh_group();
      steps(dh);
      DH_free(dh);
    };
    c.raw = [f, steps] {
      BIGNUM* x = BN_new();
      check(x &&
                BN_rand(x, f->dh_exponent_bits, BN_RAND_TOP_ONE,
                        BN_RAND_BOTTOM_ANY) == 1 &&
                DH_set0_key(f->kept_dh, nullptr, x) == 1,
            "x");
      steps(f->kept_dh);
    };
    cases.push_back(c);
  }
  {
    Case c;
    c.op = "dh_encryptDEK";
    c.cg_calls = 3;
    static _key edek;
    c.lib = [f] {
      check(dh_encryptDEK(&f->dek32, &edek, &f->dh_pub) == 0, "dh wrap");
    };
    c.percall = [f] { dh_wrap_steps(nullptr, 0, f->dh_peer, f->dek32, &edek); };
    c.raw = [f] {
      dh_wrap_steps(f->kept_dh, f->dh_exponent_bits, f->dh_peer, f->dek32,
                    &edek);
    };
    // A 256-bit exponent (a 128-bit security level) on a group made per
    // call.
    c.format = [f] {
      dh_wrap_steps(nullptr, 256, f->dh_peer, f->dek32, &edek);
    };
    cases.push_back(c);
  }
  {
    Case c;
    c.op = "dh_decryptEDEK";
    c.cg_calls = 3;
    static _key dek;
    c.lib = [f] {
      check(dh_decryptEDEK(&f->edek_dh, &dek, &f->dh_priv) == 0, "dh unwrap");
    };
    auto steps = [f](DH* kept) {
      dh_payload payload;
      memcpy(&payload, f->edek_dh.buf, sizeof(payload));
      DH* dh = kept ? kept : dh_group();
      if (!kept) {
        BIGNUM* x = BN_bin2bn(f->dh_priv.buf, static_cast<int>(f->dh_priv.len),
                              nullptr);
        check(x && DH_set0_key(dh, nullptr, x) == 1, "x");
      }
      BIGNUM* y =
          BN_bin2bn(payload.dpub, static_cast<int>(payload.dpub_len), nullptr);
      unsigned char secret[256];
      check(y && DH_compute_key_padded(secret, y, dh) == 256, "agree");
      BN_free(y);
      // The library keys AES with the minimal-length secret's first bytes.
      size_t z = 0;
      while (z < 256 && secret[z] == 0) ++z;
      const int n =
          aes_cbc(nullptr, false, payload.efek,
                  static_cast<int>(payload.efek_len), secret + z, dek.buf);
      check(n > 0, "aes");
      OPENSSL_cleanse(secret, sizeof(secret));
      if (!kept) DH_free(dh);
    };
    c.percall = [steps] { steps(nullptr); };
    static DH* kept_priv = [f] {
      DH* dh = dh_group();
      BIGNUM* x =
          BN_bin2bn(f->dh_priv.buf, static_cast<int>(f->dh_priv.len), nullptr);
      DH_set0_key(dh, nullptr, x);
      return dh;
    }();
    c.raw = [steps] { steps(kept_priv); };
    cases.push_back(c);
  }

  // --- RSA
  {
    Case c;
    c.op = "rsa_encryptByPub";
    static _key edek;
    c.lib = [f] {
      check(rsa_encryptByPub(&f->dek32, &edek, &f->rsa_pair) == 0, "rsa enc");
    };
    auto steps = [f](RSA* rsa) {
      unsigned char block[256];
      rsa_block(f->dek32, block);
      check(
          RSA_public_encrypt(256, block, edek.buf, rsa, RSA_NO_PADDING) == 256,
          "rsa enc");
      OPENSSL_cleanse(block, sizeof(block));
    };
    c.percall = [f, steps] {
      RSA* rsa = rsa_from_pair(f->rsa_pair, false);
      steps(rsa);
      RSA_free(rsa);
    };
    c.raw = [f, steps] { steps(f->kept_rsa_pub); };
    cases.push_back(c);
  }
  {
    Case c;
    c.op = "rsa_decryptByPair";
    c.cg_calls = 3;
    static _key dek;
    c.lib = [f] {
      check(rsa_decryptByPair(&f->edek_rsa, &dek, &f->rsa_pair) == 0,
            "rsa dec");
    };
    auto steps = [f](RSA* rsa) {
      unsigned char block[256];
      check(RSA_private_decrypt(256, f->edek_rsa.buf, block, rsa,
                                RSA_NO_PADDING) == 256,
            "rsa dec");
      dek.len = block[5];
      memcpy(dek.buf, block + 6, dek.len);
      OPENSSL_cleanse(block, sizeof(block));
    };
    c.percall = [f, steps] {
      RSA* rsa = rsa_from_pair(f->rsa_pair, true);
      steps(rsa);
      RSA_free(rsa);
    };
    c.raw = [f, steps] { steps(f->kept_rsa_priv); };
    // The same key with its CRT values, which the stored pair does not hold.
    c.format = [f, steps] { steps(f->rsa_full); };
    cases.push_back(c);
  }
  {
    Case c;
    c.op = "rsa_getPublicKey";
    static _kek pub;
    c.lib = [f] {
      pub.len = KEK_MAXLEN;
      rsa_getPublicKey(&f->rsa_pair, &pub);
    };
    c.raw = c.percall = [f] {
      pub.len = KEK_MAXLEN;
      const unsigned m = (f->rsa_pair.buf[0] << 8) | f->rsa_pair.buf[1];
      memmove(pub.buf, f->rsa_pair.buf, m + 2);
      pub.len = m + 2;
    };
    cases.push_back(c);
  }

  // --- kernel path: the library's request against the same request issued
  // bare on the emulated driver.
  {
    Case c;
    c.op = "encrypt_dek";
    static _key dek, edek;
    c.lib = [f] {
      dek = f->dek32;
      check(encrypt_dek(f->ctx, &dek, &edek) >= 0, "encrypt_dek");
    };
    c.raw = c.percall = [f] {
      dek = f->dek32;
      check(bare_encrypt(f->fd, kPersona, &dek, &edek), "ioctl");
    };
    cases.push_back(c);
  }
  {
    Case c;
    c.op = "decrypt_edek";
    static _key dek;
    c.lib = [f] {
      check(decrypt_edek(f->ctx, &f->kernel_edek, 0, &dek) == 0, "decrypt");
    };
    c.raw = c.percall = [f] {
      check(bare_decrypt(f->fd, kPersona, &f->kernel_edek, &dek), "ioctl");
      dek.type = 0;
    };
    cases.push_back(c);
  }
  {
    Case c;
    c.op = "zul_drv_get_kek";
    static _kek kek;
    c.lib = [f] {
      check(zul_drv_get_kek(f->fd, kPersona, KEK_TYPE_ECDH256_PUB, &kek) == 0,
            "get_kek");
    };
    c.raw = c.percall = [f] {
      check(bare_get_kek(f->fd, kPersona, KEK_TYPE_ECDH256_PUB, &kek), "ioctl");
    };
    cases.push_back(c);
  }
  {
    Case c;
    c.op = "is_kek_available";
    c.lib = [f] {
      check(is_kek_available(f->ctx, KEK_TYPE_ECDH256_PUB) == 1, "avail");
    };
    c.raw = c.percall = [f] {
      check(bare_is_kek_avail(f->fd, kPersona, KEK_TYPE_ECDH256_PUB), "ioctl");
    };
    cases.push_back(c);
  }
  {
    Case c;
    c.op = "new_free_ZUL_CRYPTO";
    c.lib = [] {
      _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(kPersona);
      check(ctx != nullptr, "context");
      free_ZUL_CRYPTO(ctx);
    };
    c.raw = c.percall = [] {
      void* m = malloc(sizeof(_ZUL_CRYPTO));
      const int fd = open(zul::kDekDevicePath, O_RDWR | O_CLOEXEC);
      check(m && fd > 2, "open");
      close(fd);
      OPENSSL_cleanse(m, sizeof(_ZUL_CRYPTO));
      free(m);
    };
    cases.push_back(c);
  }
  return cases;
}

}  // namespace zul_bench

#endif  // ZUL_BENCH_CASES_H_
