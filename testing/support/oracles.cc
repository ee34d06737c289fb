// SPDX-License-Identifier: Apache-2.0
#include "support/oracles.h"

#include <openssl/hmac.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/rfc3526_group14.h"

namespace zul_test {
namespace {

// Ends the process rather than returning, so callers such as new_ctx need no error path and a
// breakdown in the libcrypto is not mistaken for a negative answer from an oracle.
[[noreturn]] void die(const char* what) {
  // The abort is the report; the line only says why.
  (void)fprintf(stderr, "oracle: %s\n", what);
  abort();
}

zul::BnCtxPtr new_ctx() {
  zul::BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) die("BN_CTX_new");
  return ctx;
}

// d * Q on P-256 for the encoded point |oct|; null when it names no point of
// the curve or the product is the point at infinity.
zul::EcPointPtr ecdh_product(BN_CTX* ctx, const uint8_t* oct, size_t len,
                             const BIGNUM* d) {
  zul::EcPointPtr q(EC_POINT_new(p256()));
  zul::EcPointPtr r(EC_POINT_new(p256()));
  if (!q || !r) die("EC_POINT_new");
  // The order of the tests matters: an empty string names no point, oct2point refuses bytes that
  // are off the curve, and only then is q fit to multiply. The null scalar leaves the generator
  // out, so r is d * Q alone. Infinity is refused because it has no affine x for x_of to read.
  if (len == 0 || EC_POINT_oct2point(p256(), q.get(), oct, len, ctx) != 1 ||
      EC_POINT_mul(p256(), r.get(), nullptr, q.get(), d, ctx) != 1 ||
      EC_POINT_is_at_infinity(p256(), r.get())) {
    return nullptr;
  }
  return r;
}

// The 32-byte x coordinate of |r|.
Bytes x_of(BN_CTX* ctx, const EC_POINT* r) {
  zul::BignumPtr x(BN_new());
  if (!x) die("BN_new");
  if (EC_POINT_get_affine_coordinates_GFp(p256(), r, x.get(), nullptr, ctx) !=
      1) {
    return {};
  }
  // Fixed width matters because callers hash this value: an x with a leading zero byte would
  // otherwise encode to 31 bytes and give another digest.
  return bn_to_32(x.get());
}

// |p| without its leading zero bytes, as a stored point is read: false
// unless what is left starts as a compressed (2, 3) or uncompressed (4)
// point. The hybrid form (6, 7), which some libcrypto versions read, is no
// stored point.
bool stored_point(const uint8_t** p, size_t* len) {
  // Moves the caller's pointer and length together, testing the length before each read. The bytes
  // 00 00 04 ... advance by two and start at 04; a field of nothing but zeros ends with length 0
  // and is refused below.
  while (*len > 0 && **p == 0) {
    ++*p;
    --*len;
  }
  return *len > 0 && (**p == 0x02 || **p == 0x03 || **p == 0x04);
}

}  // namespace

Bytes sha256(const Bytes& data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Bytes hmac_sha256(const Bytes& key, const Bytes& data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(),
           data.size(), out.data(), &len) == nullptr ||
      len != out.size()) {
    return {};
  }
  return out;
}

Bytes material(const std::string& label, size_t len) {
  Bytes out;
  // Each block is the digest of the one before, so a label gives the same bytes on every run and a
  // shorter request is a prefix of a longer one. For |len| 40 the result is the 32 bytes of the
  // first block and 8 of the second.
  Bytes block = sha256(Bytes(label.begin(), label.end()));
  while (out.size() < len) {
    out.insert(out.end(), block.begin(), block.end());
    block = sha256(block);
  }
  out.resize(len);
  return out;
}

Bytes random_bytes(size_t n) {
  Bytes out(n);
  if (n != 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    die("RAND_bytes");
  }
  return out;
}

zul::BignumPtr bn(const uint8_t* p, size_t n) {
  return zul::BignumPtr(BN_bin2bn(p, static_cast<int>(n), nullptr));
}

zul::BignumPtr bn(const Bytes& b) { return bn(b.data(), b.size()); }

zul::BignumPtr bn_hex(const char* hex) {
  BIGNUM* b = nullptr;
  // With |b| null, BN_hex2bn allocates the number itself; the owner returned below takes it over.
  if (BN_hex2bn(&b, hex) == 0) return nullptr;
  return zul::BignumPtr(b);
}

zul::BignumPtr bn_word(unsigned long w) {
  zul::BignumPtr b(BN_new());
  if (!b || BN_set_word(b.get(), w) != 1) die("BN_set_word");
  return b;
}

Bytes bn_bytes(const BIGNUM* b) {
  Bytes out(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  return out;
}

Bytes bn_to_32(const BIGNUM* n) {
  const Bytes raw = bn_bytes(n);
  // Left-pads with zeros: a 30-byte encoding gets 2 in front. The subtraction is unsigned, so it
  // relies on |raw| being no longer than 32 bytes.
  Bytes out(32 - raw.size(), 0);
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

zul::BignumPtr mod_exp(const BIGNUM* base, const BIGNUM* e, const BIGNUM* m) {
  zul::BignumPtr r(BN_new());
  zul::BnCtxPtr ctx = new_ctx();
  if (!r || BN_mod_exp(r.get(), base, e, m, ctx.get()) != 1) return nullptr;
  return r;
}

Bytes mod_exp(const Bytes& base, const Bytes& e, const Bytes& m) {
  const zul::BignumPtr b = bn(base), x = bn(e), n = bn(m);
  if (!b || !x || !n) return {};
  const zul::BignumPtr r = mod_exp(b.get(), x.get(), n.get());
  // A residue of zero also encodes to no bytes, so callers cannot tell it from an error.
  return r ? bn_bytes(r.get()) : Bytes();
}

// ---------------------------------------------------------------------------

const EC_GROUP* p256() {
  // Built once, on first use, and never freed, so the pointer stays valid for the rest of the
  // process and callers must not free it.
  static const EC_GROUP* group = [] {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (g == nullptr) die("P-256 group");
    return g;
  }();
  return group;
}

Bytes p256_public(const Bytes& scalar) {
  zul::BnCtxPtr ctx = new_ctx();
  zul::EcPointPtr r(EC_POINT_new(p256()));
  const zul::BignumPtr d = bn(scalar);
  // Here the scalar sits in the generator's place and the point is null, which gives d * G.
  if (!r || !d ||
      EC_POINT_mul(p256(), r.get(), d.get(), nullptr, nullptr, ctx.get()) !=
          1) {
    return {};
  }
  // One form byte (04) and two 32-byte coordinates. A scalar that is zero or a multiple of the
  // group order gives infinity, which encodes to a single byte, fails the length comparison and
  // returns empty.
  Bytes out(65);
  if (EC_POINT_point2oct(p256(), r.get(), POINT_CONVERSION_UNCOMPRESSED,
                         out.data(), out.size(), ctx.get()) != out.size()) {
    return {};
  }
  return out;
}

Bytes ecdh_shared_x(const Bytes& point, const Bytes& scalar) {
  zul::BnCtxPtr ctx = new_ctx();
  const zul::BignumPtr d = bn(scalar);
  if (!d) return {};
  const zul::EcPointPtr r =
      ecdh_product(ctx.get(), point.data(), point.size(), d.get());
  return r ? x_of(ctx.get(), r.get()) : Bytes();
}

Bytes ecdh_session_key(const Bytes& point, const Bytes& scalar) {
  const Bytes z = ecdh_shared_x(point, scalar);
  return z.empty() ? Bytes() : sha256(z);
}

bool ecdh_session_key(const uint8_t* pub, size_t pub_len, const uint8_t* priv,
                      size_t priv_len, uint8_t out[32]) {
  // Strips the local copies of the pointer and length, so the caller's are unchanged. |out| is
  // written only once a full 32-byte key exists.
  if (!stored_point(&pub, &pub_len)) return false;
  const Bytes key =
      ecdh_session_key(Bytes(pub, pub + pub_len), Bytes(priv, priv + priv_len));
  if (key.size() != 32) return false;
  memcpy(out, key.data(), 32);
  return true;
}

bool ecdh_valid_point(const uint8_t* pub, size_t pub_len) {
  if (!stored_point(&pub, &pub_len)) return false;
  zul::BnCtxPtr ctx = new_ctx();
  // Multiplying by 1 gives the point back, so ecdh_product serves as the check: it decodes the
  // bytes and refuses infinity.
  const zul::BignumPtr one = bn_word(1);
  return ecdh_product(ctx.get(), pub, pub_len, one.get()) != nullptr;
}

// ---------------------------------------------------------------------------

const BIGNUM* group14_prime() {
  static const BIGNUM* p = [] {
    zul::BignumPtr b = bn_hex(zul_reference::kRfc3526Group14PrimeHex);
    if (!b) die("group-14 prime");
    return b.release();
  }();
  return p;
}

Bytes prime_of(const DH* dh) {
  const BIGNUM* p = nullptr;
  DH_get0_pqg(dh, &p, nullptr, nullptr);
  return bn_bytes(p);
}

bool dh_valid_public(const uint8_t* pub, size_t pub_len) {
  const zul::BignumPtr y = bn(pub, pub_len);
  // A copy, because BN_sub_word works in place and the prime is shared by the whole process. Both
  // comparisons below are strict, which shuts out 0, 1 and p - 1: their powers are only 0, 1 or p
  // - 1, whatever the exponent.
  zul::BignumPtr limit(BN_dup(group14_prime()));
  if (!y || !limit || !BN_sub_word(limit.get(), 1)) die("dh limit");
  return BN_cmp(y.get(), BN_value_one()) > 0 &&
         BN_cmp(y.get(), limit.get()) < 0;
}

bool dh_session_key(const uint8_t* pub, size_t pub_len, const uint8_t* priv,
                    size_t priv_len, uint8_t out[32]) {
  if (!dh_valid_public(pub, pub_len)) return false;
  const zul::BignumPtr y = bn(pub, pub_len), x = bn(priv, priv_len);
  if (!y || !x) die("BN_bin2bn");
  const zul::BignumPtr z = mod_exp(y.get(), x.get(), group14_prime());
  if (!z) die("dh oracle");
  const Bytes zb = bn_bytes(z.get());
  // Clearing first supplies the padding, which goes at the end, unlike in bn_to_32: a 31-byte z
  // fills out[0] to out[30] and leaves out[31] zero. A 256-byte z gives its leading 32 bytes.
  memset(out, 0, 32);
  memcpy(out, zb.data(), zb.size() < 32 ? zb.size() : 32);
  return true;
}

// ---------------------------------------------------------------------------

bool read_rsa_blob(const uint8_t* buf, size_t len, RsaBlob* out) {
  if (len < 4) return false;
  const size_t m = (static_cast<size_t>(buf[0]) << 8) | buf[1];
  // Must come before the read of the second length, which sits at 2 + m and 3 + m. With m = 256
  // those are bytes 258 and 259, and the exponent starts at 260. Bytes after the exponent are
  // allowed, and |out| is untouched on failure.
  if (m + 4 > len) return false;
  const size_t x = (static_cast<size_t>(buf[2 + m]) << 8) | buf[3 + m];
  if (m + x + 4 > len) return false;
  out->n.assign(buf + 2, buf + 2 + m);
  out->d.assign(buf + 4 + m, buf + 4 + m + x);
  return true;
}

bool rsa_pair_consistent(const RsaBlob& k) {
  if (k.n.size() < 2) return false;
  // One byte shorter than the modulus, which keeps v below n when n has no leading zero byte; a
  // larger v would come back reduced and never match.
  const Bytes v = material("rsa check", k.n.size() - 1);
  const Bytes e = {0x01, 0x00, 0x01};
  const Bytes c = mod_exp(v, e, k.n);
  return !c.empty() && mod_exp(c, k.d, k.n) == v;
}

// Since e*d - 1 is a multiple of the order of any base coprime to n, squaring base^r up to t times
// reaches 1, and the value just before may split n. With n = 33 and d = 3, e*d - 1 = 196610 = 2 *
// 98305. Base 2 gives 32, which is n - 1, and is dropped; base 5 gives 23, whose square 529 is 1
// mod 33, so gcd(22, 33) = 11 is p and 33 / 11 = 3 is q.
bool rsa_factor(const RsaBlob& k, Bytes* p, Bytes* q) {
  zul::BnCtxPtr ctx = new_ctx();
  const zul::BignumPtr n = bn(k.n), d = bn(k.d);
  zul::BignumPtr r(BN_new()), g(BN_new()), y(BN_new()), n1(BN_new()),
      f(BN_new());
  bool found = false;
  // e*d - 1 = 2^t * r with r odd.
  if (n && d && r && g && y && n1 && f && BN_copy(r.get(), d.get()) &&
      BN_mul_word(r.get(), 65537) && BN_sub_word(r.get(), 1) &&
      BN_copy(n1.get(), n.get()) && BN_sub_word(n1.get(), 1)) {
    int t = 0;
    while (!BN_is_odd(r.get())) {
      BN_rshift1(r.get(), r.get());
      ++t;
    }
    for (BN_ULONG base = 2; base < 100 && !found; ++base) {
      BN_set_word(g.get(), base);
      if (!BN_mod_exp(y.get(), g.get(), r.get(), n.get(), ctx.get())) break;
      for (int i = 0; i < t && !found; ++i) {
        // Squaring 1 or n - 1 yields only 1, with no useful root on the way, so the next base is
        // tried.
        if (BN_is_one(y.get()) || BN_cmp(y.get(), n1.get()) == 0) break;
        BN_copy(f.get(), y.get());
        if (!BN_mod_sqr(y.get(), y.get(), n.get(), ctx.get())) break;
        if (BN_is_one(y.get())) {
          // f is a square root of 1 other than +-1: gcd(f - 1, n) is a prime.
          BN_sub_word(f.get(), 1);
          BN_gcd(f.get(), f.get(), n.get(), ctx.get());
          found = !BN_is_one(f.get()) && BN_cmp(f.get(), n.get()) != 0;
        }
      }
    }
    if (found) {
      *p = bn_bytes(f.get());
      // The division is exact, so no remainder is asked for; y is free to reuse by now. |p| and
      // |q| are written only on success.
      BN_div(y.get(), nullptr, n.get(), f.get(), ctx.get());
      *q = bn_bytes(y.get());
    }
  }
  return found;
}

bool rsa_power(const uint8_t* in, size_t in_len, const uint8_t* n, size_t n_len,
               const uint8_t* exp, size_t exp_len, uint8_t* out,
               size_t out_len) {
  const zul::BignumPtr a = bn(in, in_len), m = bn(n, n_len),
                       e = bn(exp, exp_len);
  if (!a || !m || !e) die("BN_bin2bn");
  if (BN_is_zero(m.get()) || BN_cmp(a.get(), m.get()) >= 0) return false;
  const zul::BignumPtr r = mod_exp(a.get(), e.get(), m.get());
  if (!r) die("BN_mod_exp");
  // BN_bn2binpad (OpenSSL) and BN_bn2bin_padded (BoringSSL) differ: the
  // padding is done here.
  const Bytes raw = bn_bytes(r.get());
  if (raw.size() > out_len) return false;
  std::fill(out, out + (out_len - raw.size()), 0);
  std::copy(raw.begin(), raw.end(), out + (out_len - raw.size()));
  return true;
}

// ---------------------------------------------------------------------------

bool aes_256_cbc(bool encrypt, const uint8_t key[32], const uint8_t* in,
                 size_t len, Bytes* out) {
  static const uint8_t iv[16] = {0};
  zul::CipherCtxPtr c(EVP_CIPHER_CTX_new());
  if (!c) die("EVP_CIPHER_CTX_new");
  // Room for the padding, which adds 1 to 16 bytes: 32 bytes of input encrypt to 48. The resize at
  // the end trims to what was really written.
  out->assign(len + 16, 0);
  int a = 0, b = 0;
  if (EVP_CipherInit_ex(c.get(), EVP_aes_256_cbc(), nullptr, key, iv,
                        encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(c.get(), out->data(), &a, in, static_cast<int>(len)) !=
          1 ||
      EVP_CipherFinal_ex(c.get(), out->data() + a, &b) != 1) {
    // Decryption may have written plaintext before the final call rejects the padding, so the
    // buffer is emptied to keep partial output from the caller.
    out->clear();
    return false;
  }
  out->resize(static_cast<size_t>(a) + static_cast<size_t>(b));
  return true;
}

bool aes_256_cbc(bool encrypt, const uint8_t key[32], const Bytes& in,
                 Bytes* out) {
  return aes_256_cbc(encrypt, key, in.data(), in.size(), out);
}

bool aes_cbc_encrypt(const uint8_t key[32], const uint8_t* in, size_t len,
                     Bytes* out) {
  return aes_256_cbc(true, key, in, len, out);
}

bool aes_cbc_decrypt(const uint8_t key[32], const uint8_t* in, size_t len,
                     Bytes* out) {
  return aes_256_cbc(false, key, in, len, out);
}

Bytes aes_cbc_encrypt(const Bytes& key, const Bytes& plain) {
  Bytes out;
  // The array parameter of aes_256_cbc carries no length, so the size has to be checked before the
  // raw pointer is passed.
  if (key.size() != 32) return out;
  aes_256_cbc(true, key.data(), plain.data(), plain.size(), &out);
  return out;
}

Bytes aes_cbc_decrypt(const Bytes& key, const Bytes& cipher) {
  Bytes out;
  if (key.size() != 32) return out;
  aes_256_cbc(false, key.data(), cipher.data(), cipher.size(), &out);
  return out;
}

// ---------------------------------------------------------------------------

namespace {

// Serves both payload types, which share field names but not sizes. Zeroing |pl| makes the unused
// ends of the fields predictable, and both sizes are checked before |edek| is touched.
template <typename Payload>
bool fill_payload(const Bytes& cipher, const Bytes& dpub, _key* edek) {
  Payload pl;
  memset(&pl, 0, sizeof(pl));
  if (cipher.size() > sizeof(pl.efek) || dpub.size() > sizeof(pl.dpub))
    return false;
  pl.efek_len = static_cast<uint32_t>(cipher.size());
  memcpy(pl.efek, cipher.data(), cipher.size());
  pl.dpub_len = static_cast<uint32_t>(dpub.size());
  memcpy(pl.dpub, dpub.data(), dpub.size());
  // The length is that of the whole structure, not of the bytes in use; stored_public_key tells
  // the two payloads apart by it.
  edek->len = sizeof(pl);
  memcpy(edek->buf, &pl, sizeof(pl));
  return true;
}

}  // namespace

bool agreement_record(uint32_t type, bool long_payload, const Bytes& cipher,
                      const Bytes& dpub, _key* edek) {
  memset(edek, 0, sizeof(*edek));
  edek->type = type;
  return long_payload ? fill_payload<dh_payload64>(cipher, dpub, edek)
                      : fill_payload<dh_payload>(cipher, dpub, edek);
}

bool dh_wrapped_record(const uint8_t key[32], const Bytes& dek,
                       const Bytes& dpub, _key* edek) {
  Bytes efek;
  const bool ok = aes_256_cbc(true, key, dek, &efek);
  // |ok| is tested last on purpose: put first, a failed encryption would short-circuit the call
  // and leave the record unwritten.
  return agreement_record(DEK_TYPE_DH_ENC, false, efek, dpub, edek) && ok;
}

}  // namespace zul_test
