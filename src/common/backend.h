// The one place where the two libcrypto backends (OpenSSL 3 and BoringSSL)
// differ for this library, and the scoped owners of every libcrypto object
// kind the library creates. Each owner releases its object exactly once on
// every path; big numbers are cleared before they are freed.

#ifndef ZUL_COMMON_BACKEND_H_
#define ZUL_COMMON_BACKEND_H_

// The library deliberately uses the classic low-level interfaces (DH, EC_KEY,
// RSA, SHA256_*), which OpenSSL 3 marks deprecated.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <stddef.h>
#include <string.h>

#include <limits>
#include <memory>

namespace zul {

#if defined(OPENSSL_IS_BORINGSSL)
inline constexpr bool kBoringSSL = true;
// BoringSSL takes HMAC key lengths as size_t.
using hmac_key_len_t = size_t;
#else
inline constexpr bool kBoringSSL = false;
// OpenSSL takes HMAC key lengths as int.
using hmac_key_len_t = int;
#endif

// Returns false when |len| cannot be passed as an HMAC key length.
inline bool hmac_key_len_ok(unsigned int len) {
  return static_cast<unsigned long long>(len) <=
         static_cast<unsigned long long>(
             std::numeric_limits<hmac_key_len_t>::max());
}

// Agrees the DH secret of |dh|'s private key and |peer| into |out| (room for
// DH_size(dh) bytes) at the full width of the prime, leading zero bytes
// kept, so that how it is written does not depend on its value; returns
// DH_size(dh), or -1. The backends differ in the peer values they take:
// OpenSSL 3 reduces a value of p or above, BoringSSL refuses it. Both builds
// refuse it here; the peer value is public.
inline int dh_compute_padded(unsigned char* out, const BIGNUM* peer, DH* dh) {
  const BIGNUM* p = DH_get0_p(dh);
  if (p == nullptr || BN_cmp(peer, p) >= 0) return -1;
  const int size = DH_size(dh);
  return DH_compute_key_padded(out, peer, dh) == size ? size : -1;
}

// OPENSSL_free is a macro in OpenSSL; the owner needs a function.
inline void openssl_free_bytes(unsigned char* p) { OPENSSL_free(p); }

template <typename T, void (*Release)(T*)>
struct Releaser {
  void operator()(T* p) const { Release(p); }
};

template <typename T, void (*Release)(T*)>
using Owned = std::unique_ptr<T, Releaser<T, Release>>;

using BignumPtr = Owned<BIGNUM, BN_clear_free>;
using BnCtxPtr = Owned<BN_CTX, BN_CTX_free>;
using EcKeyPtr = Owned<EC_KEY, EC_KEY_free>;
using EcPointPtr = Owned<EC_POINT, EC_POINT_clear_free>;
using DhPtr = Owned<DH, DH_free>;
using RsaPtr = Owned<RSA, RSA_free>;
using CipherCtxPtr = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using OpensslBytesPtr = Owned<unsigned char, openssl_free_bytes>;

}  // namespace zul

#endif  // ZUL_COMMON_BACKEND_H_
