// Reference computations of the reliability tests, made straight with the
// libcrypto and never through the library: what an operation's result must
// be, and which secrets it handles.

#ifndef ZUL_TESTS_SUPPORT_ALLOC_REFERENCE_H_
#define ZUL_TESTS_SUPPORT_ALLOC_REFERENCE_H_

#include <string.h>

#include <string>
#include <vector>

#include "common/backend.h"

namespace zul_ref {

using Bytes = std::vector<unsigned char>;

inline Bytes sha256(const Bytes& in) {
  Bytes out(32);
  SHA256(in.data(), in.size(), out.data());
  return out;
}

// Distinctive key material: the SHA-256 chain of a label.
inline Bytes material(const std::string& label, size_t len) {
  Bytes out;
  Bytes block = sha256(Bytes(label.begin(), label.end()));
  while (out.size() < len) {
    out.insert(out.end(), block.begin(), block.end());
    block = sha256(block);
  }
  out.resize(len);
  return out;
}

inline EC_GROUP* p256() {
  return EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
}

// The uncompressed point d*G of the big-endian scalar |d|; empty on error.
inline Bytes p256_public(const Bytes& d) {
  Bytes out;
  EC_GROUP* group = p256();
  BIGNUM* k = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
  EC_POINT* p = group ? EC_POINT_new(group) : nullptr;
  if (p != nullptr && k != nullptr &&
      EC_POINT_mul(group, p, k, nullptr, nullptr, nullptr) == 1) {
    out.resize(65);
    if (EC_POINT_point2oct(group, p, POINT_CONVERSION_UNCOMPRESSED, out.data(),
                           out.size(), nullptr) != 65) {
      out.clear();
    }
  }
  EC_POINT_free(p);
  BN_clear_free(k);
  EC_GROUP_free(group);
  return out;
}

// The raw ECDH secret: the 32-byte x coordinate of d*Q; empty on error.
inline Bytes p256_shared_x(const Bytes& d, const Bytes& q) {
  Bytes out;
  EC_GROUP* group = p256();
  BIGNUM* k = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
  BIGNUM* x = BN_new();
  EC_POINT* peer = group ? EC_POINT_new(group) : nullptr;
  EC_POINT* r = group ? EC_POINT_new(group) : nullptr;
  if (peer != nullptr && r != nullptr && k != nullptr && x != nullptr &&
      EC_POINT_oct2point(group, peer, q.data(), q.size(), nullptr) == 1 &&
      EC_POINT_mul(group, r, nullptr, peer, k, nullptr) == 1 &&
      EC_POINT_get_affine_coordinates(group, r, x, nullptr, nullptr) == 1) {
    out.resize(32);
    if (BN_bn2binpad(x, out.data(), 32) != 32) out.clear();
  }
  EC_POINT_free(peer);
  EC_POINT_clear_free(r);
  BN_clear_free(k);
  BN_clear_free(x);
  EC_GROUP_free(group);
  return out;
}

// The session key of an ECDH agreement: SHA-256 of the shared x.
inline Bytes p256_session_key(const Bytes& d, const Bytes& q) {
  const Bytes x = p256_shared_x(d, q);
  return x.empty() ? Bytes() : sha256(x);
}

// ---------------------------------------------------------------------------
// Finite-field DH on the group-14 prime, generator 2.

inline Bytes bn_bytes(const BIGNUM* n) {
  Bytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

inline BIGNUM* bn_of(const Bytes& b) {
  return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
}

// base^exp mod modulus, minimal big-endian; empty on error.
inline Bytes mod_exp(const Bytes& base, const Bytes& exp,
                     const Bytes& modulus) {
  Bytes out;
  BIGNUM* b = bn_of(base);
  BIGNUM* e = bn_of(exp);
  BIGNUM* m = bn_of(modulus);
  BIGNUM* r = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  if (b && e && m && r && ctx && BN_mod_exp(r, b, e, m, ctx) == 1) {
    out = bn_bytes(r);
  }
  BN_CTX_free(ctx);
  BN_clear_free(r);
  BN_free(m);
  BN_clear_free(e);
  BN_clear_free(b);
  return out;
}

// The prime of the DH group a DH object of the library holds.
inline Bytes dh_prime(const DH* dh) { return bn_bytes(DH_get0_p(dh)); }

// ---------------------------------------------------------------------------
// RSA blobs: M, modulus, X, private exponent (16-bit big-endian lengths).

struct RsaBlob {
  Bytes n, d;
};

inline bool read_rsa_blob(const unsigned char* buf, size_t len, RsaBlob* out) {
  if (len < 4) return false;
  const size_t m = (static_cast<size_t>(buf[0]) << 8) | buf[1];
  if (m + 4 > len) return false;
  const size_t x = (static_cast<size_t>(buf[2 + m]) << 8) | buf[3 + m];
  if (m + x + 4 > len) return false;
  out->n.assign(buf + 2, buf + 2 + m);
  out->d.assign(buf + 4 + m, buf + 4 + m + x);
  return true;
}

// True when (v^65537)^d == v mod n for a fixed v: d is the private exponent
// belonging to n.
inline bool rsa_pair_consistent(const RsaBlob& k) {
  if (k.n.size() < 2) return false;
  const Bytes v = material("rsa check", k.n.size() - 1);
  const Bytes e = {0x01, 0x00, 0x01};
  const Bytes c = mod_exp(v, e, k.n);
  return !c.empty() && mod_exp(c, k.d, k.n) == v;
}

// The primes of n from the exponents e = 65537 and d; false when they are
// not found.
inline bool rsa_factor(const RsaBlob& k, Bytes* p, Bytes* q) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* n = bn_of(k.n);
  BIGNUM* d = bn_of(k.d);
  BIGNUM* r = BN_new();
  BIGNUM* g = BN_new();
  BIGNUM* y = BN_new();
  BIGNUM* n1 = BN_new();
  BIGNUM* f = BN_new();
  bool found = false;
  // e*d - 1 = 2^t * r with r odd.
  if (ctx && n && d && r && g && y && n1 && f && BN_copy(r, d) &&
      BN_mul_word(r, 65537) && BN_sub_word(r, 1) && BN_copy(n1, n) &&
      BN_sub_word(n1, 1)) {
    int t = 0;
    while (!BN_is_odd(r)) {
      BN_rshift1(r, r);
      ++t;
    }
    for (BN_ULONG base = 2; base < 100 && !found; ++base) {
      BN_set_word(g, base);
      if (!BN_mod_exp(y, g, r, n, ctx)) break;
      for (int i = 0; i < t && !found; ++i) {
        if (BN_is_one(y) || BN_cmp(y, n1) == 0) break;
        BN_copy(f, y);
        if (!BN_mod_sqr(y, y, n, ctx)) break;
        if (BN_is_one(y)) {
          // f is a square root of 1 other than +-1: gcd(f - 1, n) is a prime.
          BN_sub_word(f, 1);
          BN_gcd(f, f, n, ctx);
          found = !BN_is_one(f) && BN_cmp(f, n) != 0;
        }
      }
    }
    if (found) {
      *p = bn_bytes(f);
      BN_div(y, nullptr, n, f, ctx);
      *q = bn_bytes(y);
    }
  }
  BN_clear_free(f);
  BN_clear_free(n1);
  BN_clear_free(y);
  BN_clear_free(g);
  BN_clear_free(r);
  BN_clear_free(d);
  BN_free(n);
  BN_CTX_free(ctx);
  return found;
}

}  // namespace zul_ref

#endif  // ZUL_TESTS_SUPPORT_ALLOC_REFERENCE_H_
