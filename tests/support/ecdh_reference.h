// An ECDH P-256 computation made directly on the libcrypto, apart from the
// library's code path, to check the library's session keys, secrets and
// public points against. Also a few record helpers shared by the ECDH tests.
// Header only.

#ifndef ZUL_TESTS_SUPPORT_ECDH_REFERENCE_H_
#define ZUL_TESTS_SUPPORT_ECDH_REFERENCE_H_

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "common/backend.h"
#include "pubkey/ecdh_internal.h"
#include "support/guarded.h"
#include "zul_crypto.h"

namespace ecdh_reference {

using Bytes = std::vector<unsigned char>;

// A KEK pair made by the library; ends the test process when none can be
// made.
struct KekPair {
  _kek pub;
  _kek priv;
};

inline KekPair library_kek_pair() {
  KekPair p;
  if (ecdh_GenKeyPair(&p.pub, &p.priv) != 0) abort();
  return p;
}

// One group for the whole test process.
inline const EC_GROUP* p256() {
  static const EC_GROUP* group =
      EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

// The 32-byte big-endian form of |n| (which must be below 2^256).
inline Bytes bn_to_32(const BIGNUM* n) {
  Bytes raw(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, raw.data());
  Bytes out(32 - raw.size(), 0);
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

// The raw shared secret Z, the x coordinate of d * Q as 32 bytes; empty when
// |point| names no point of the curve or the product is the point at
// infinity.
inline Bytes shared_x(const Bytes& point, const Bytes& scalar) {
  zul::BnCtxPtr ctx(BN_CTX_new());
  zul::EcPointPtr q(EC_POINT_new(p256()));
  zul::EcPointPtr r(EC_POINT_new(p256()));
  zul::BignumPtr d(
      BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  zul::BignumPtr x(BN_new());
  if (!ctx || !q || !r || !d || !x) return {};
  if (EC_POINT_oct2point(p256(), q.get(), point.data(), point.size(),
                         ctx.get()) != 1 ||
      EC_POINT_mul(p256(), r.get(), nullptr, q.get(), d.get(), ctx.get()) !=
          1 ||
      EC_POINT_is_at_infinity(p256(), r.get()) ||
      EC_POINT_get_affine_coordinates_GFp(p256(), r.get(), x.get(), nullptr,
                                          ctx.get()) != 1) {
    return {};
  }
  return bn_to_32(x.get());
}

inline Bytes sha256(const Bytes& data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// SHA-256 of Z: the session key or secret both sides must agree.
inline Bytes session_key(const Bytes& point, const Bytes& scalar) {
  const Bytes z = shared_x(point, scalar);
  return z.empty() ? Bytes() : sha256(z);
}

// The uncompressed encoding of d * G.
inline Bytes public_of(const Bytes& scalar) {
  zul::BnCtxPtr ctx(BN_CTX_new());
  zul::EcPointPtr r(EC_POINT_new(p256()));
  zul::BignumPtr d(
      BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  if (!ctx || !r || !d ||
      EC_POINT_mul(p256(), r.get(), d.get(), nullptr, nullptr, ctx.get()) !=
          1) {
    return {};
  }
  Bytes out(65);
  if (EC_POINT_point2oct(p256(), r.get(), POINT_CONVERSION_UNCOMPRESSED,
                         out.data(), out.size(), ctx.get()) != out.size()) {
    return {};
  }
  return out;
}

// AES-256-CBC decryption under a zero IV with PKCS#7 padding; empty on
// failure.
inline Bytes aes_cbc_decrypt(const Bytes& key, const Bytes& cipher) {
  zul::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  const unsigned char iv[16] = {};
  Bytes out(cipher.size() + 16);
  int n1 = 0, n2 = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(),
                         iv) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n1, cipher.data(),
                        static_cast<int>(cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    return {};
  }
  out.resize(static_cast<size_t>(n1) + static_cast<size_t>(n2));
  return out;
}

// AES-256-CBC encryption under a zero IV with PKCS#7 padding.
inline Bytes aes_cbc_encrypt(const Bytes& key, const Bytes& plain) {
  zul::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  const unsigned char iv[16] = {};
  Bytes out(plain.size() + 16);
  int n1 = 0, n2 = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(),
                         iv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n1, plain.data(),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    return {};
  }
  out.resize(static_cast<size_t>(n1) + static_cast<size_t>(n2));
  return out;
}

inline Bytes random_bytes(size_t n) {
  Bytes out(n);
  if (n != 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) abort();
  return out;
}

// ---------------------------------------------------------------------------
// Records.

template <typename Record>
inline Record filled(unsigned char byte) {
  Record r;
  memset(&r, byte, sizeof(r));
  return r;
}

template <typename Record>
inline Bytes bytes_of(const Record& r) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&r);
  return Bytes(p, p + sizeof(r));
}

template <typename Record>
inline Record record_from(const Bytes& b) {
  Record r;
  memset(&r, 0, sizeof(r));
  memcpy(&r, b.data(), b.size() < sizeof(r) ? b.size() : sizeof(r));
  return r;
}

// A key record of |type| holding |content|.
template <typename Record>
inline Record key_record(uint32_t type, const Bytes& content) {
  Record r;
  memset(&r, 0, sizeof(r));
  r.type = type;
  r.len = static_cast<uint32_t>(content.size());
  if (!content.empty()) memcpy(r.buf, content.data(), content.size());
  return r;
}

template <typename Record>
inline Bytes content_of(const Record& r) {
  return Bytes(r.buf, r.buf + r.len);
}

inline uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline bool all_zero(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// A record followed by a page that faults on any access.
template <typename Record>
using GuardedRecord = zul_test::Guarded<Record>;

// ---------------------------------------------------------------------------
// Agreements that fail after both keys were loaded.

using AgreementFn = int (*)(void*, size_t, const EC_POINT*, const EC_KEY*,
                           void* (*)(const void*, size_t, void*, size_t*));

// Replaces the libcrypto's key agreement, as the library's code calls it,
// for its lifetime. The test executables are linked with
// --wrap=ECDH_compute_key, which routes every such call through
// agreement_override.cc; the shipped library has no such seam.
class AgreementOverride {
 public:
  explicit AgreementOverride(AgreementFn fn);
  ~AgreementOverride();
  AgreementOverride(const AgreementOverride&) = delete;
  AgreementOverride& operator=(const AgreementOverride&) = delete;

 private:
  AgreementFn saved_;
};

// Fails as BoringSSL reports it, after scribbling over the output.
inline int agreement_fails_minus_one(void* out, size_t outlen, const EC_POINT*,
                                     const EC_KEY*,
                                     void* (*)(const void*, size_t, void*,
                                               size_t*)) {
  memset(out, 0x77, outlen);
  return -1;
}

// Fails as OpenSSL reports it, leaving the output as it was.
inline int agreement_fails_zero(void*, size_t, const EC_POINT*, const EC_KEY*,
                                void* (*)(const void*, size_t, void*,
                                          size_t*)) {
  return 0;
}

struct FailingAgreement {
  const char* name;
  AgreementFn fn;
  int reported;  // the count the library logs
};

inline const FailingAgreement kFailingAgreements[] = {
    {"minus one", agreement_fails_minus_one, -1},
    {"zero", agreement_fails_zero, 0},
};

}  // namespace ecdh_reference

#endif  // ZUL_TESTS_SUPPORT_ECDH_REFERENCE_H_
