// SPDX-License-Identifier: Apache-2.0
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

#include <errno.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <array>
#include <limits>
#include <memory>

#include "common/wipe.h"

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

// How much of the stack below its caller the one-shot HMAC leaves key
// material in, and so how deep the caller burns after it: BoringSSL's
// leaves its key block in its frames (the 2018 revision deeper than later
// ones); OpenSSL 3's clears its context and key block itself
// (docs/security.md gives the depths measured).
#if defined(OPENSSL_IS_BORINGSSL)
inline constexpr size_t kHmacStackResidue = 2048;
#else
inline constexpr size_t kHmacStackResidue = 0;
#endif

// How much of the stack below its caller BoringSSL's AES-256-CBC (key
// schedule and blocks) and its raw RSA public operation leave key material
// in, and so how deep the caller burns after each: the revision API 28
// devices have (2018) leaves the AES key and words of the plain block in
// its frames. Later revisions clear them, but a build cannot tell BoringSSL
// revisions apart by what they declare, so every BoringSSL build burns;
// OpenSSL 3 leaves none (docs/security.md gives the depths measured).
#if defined(OPENSSL_IS_BORINGSSL)
inline constexpr size_t kAesStackResidue = 2048;
inline constexpr size_t kRsaPublicStackResidue = 2048;
#else
inline constexpr size_t kAesStackResidue = 0;
inline constexpr size_t kRsaPublicStackResidue = 0;
#endif

// How much of the stack below its caller P-256 key generation leaves the
// fresh scalar in, and so how deep the caller burns after it, on every
// backend: the 2018 BoringSSL leaves it in its frames, and OpenSSL 3 in
// its own when one of its late allocations fails.
inline constexpr size_t kEcKeygenStackResidue = 3072;

// Returns false when |len| cannot be passed as an HMAC key length.
inline bool hmac_key_len_ok(unsigned int len) {
  return static_cast<unsigned long long>(len) <=
         static_cast<unsigned long long>(
             std::numeric_limits<hmac_key_len_t>::max());
}

// Leaves the calling thread's libcrypto error queue as the caller had it:
// whatever the scope's code adds is removed when the scope ends, and the
// caller's entries stay, in order. Every exported function that calls into
// libcrypto opens one first. Scopes must not nest on one thread (BoringSSL
// keeps one mark per entry, so an inner scope would take the outer one's
// mark with it): internal code calls internal functions, never exported
// ones. The queue holds 16 entries; a caller whose queue is nearly full can
// lose its oldest entries to ours before the scope removes them.
class ErrorQueueScope {
 public:
  ErrorQueueScope() { (void)ERR_set_mark(); }
  ~ErrorQueueScope() { (void)ERR_pop_to_mark(); }
  ErrorQueueScope(const ErrorQueueScope&) = delete;
  ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
};

// The same guarantee for the short primitives (AES, HMAC, RAND, the DH
// group), whose success raises nothing, at one look at the queue on their
// common path: a caller's non-empty queue is marked and popped as
// ErrorQueueScope does; over an empty one nothing is marked, and only a
// failure (reported through result()) clears what the call raised. Same
// nesting rule.
class PrimitiveErrorQueueScope {
 public:
  PrimitiveErrorQueueScope() : marked_(ERR_set_mark() == 1) {}
  ~PrimitiveErrorQueueScope() {
    if (marked_) {
      (void)ERR_pop_to_mark();
    } else if (failed_) {
      ERR_clear_error();
    }
  }
  PrimitiveErrorQueueScope(const PrimitiveErrorQueueScope&) = delete;
  PrimitiveErrorQueueScope& operator=(const PrimitiveErrorQueueScope&) = delete;

  // Returns |value|, noting a failure when |ok| is false.
  template <typename T>
  T result(T value, bool ok) {
    failed_ = !ok;
    return value;
  }

 private:
  const bool marked_;
  bool failed_ = false;
};

#if defined(OPENSSL_IS_BORINGSSL)
// An ErrorQueueScope for code that calls a libcrypto routine which empties
// the queue itself: BoringSSL's RSA key generation does, even when it
// succeeds. BoringSSL declares no way to copy a queue, so the caller's
// entries are taken out with ERR_get_error_line_data, oldest first, each
// with its code, file, line and text, and put back, alone and in order, with
// ERR_put_error and ERR_add_error_data when the scope ends; the scope's own
// entries are dropped. What does not come back: the caller's marks
// (ERR_set_mark), an entry with code 0 (which the interface cannot tell from
// an empty queue) and every entry after it, the line of an entry without a
// file (read as file "NA", line 0), and the text of an entry for which no
// copy could be allocated. Same nesting rule.
class ErrorQueueKeeper {
 public:
  ErrorQueueKeeper() {
    const char* file = nullptr;
    int line = 0;
    const char* data = nullptr;
    int flags = 0;
    while (count_ < entries_.size()) {
      const uint32_t code =
          ERR_get_error_line_data(&file, &line, &data, &flags);
      if (code == 0) break;
      // |data| lasts only until the next call on the queue: it is copied.
      const bool text = (flags & ERR_FLAG_STRING) != 0 && data != nullptr;
      entries_[count_++] = {code, file, line,
                            text ? OPENSSL_strdup(data) : nullptr};
    }
  }
  ~ErrorQueueKeeper() {
    ERR_clear_error();
    const int saved_errno = errno;
    for (size_t i = 0; i < count_; ++i) put_back(entries_[i]);
    errno = saved_errno;
  }
  ErrorQueueKeeper(const ErrorQueueKeeper&) = delete;
  ErrorQueueKeeper& operator=(const ErrorQueueKeeper&) = delete;

 private:
  struct Entry {
    uint32_t code;
    const char* file;
    int line;
    char* text;  // OPENSSL_malloc'd, or null
  };

  // Appends |e| to the queue and frees its copy of the text.
  static void put_back(const Entry& e) {
    // ERR_put_error replaces a reason of 0 by errno for ERR_LIB_SYS.
    errno = 0;
    ERR_put_error(ERR_GET_LIB(e.code), 0, ERR_GET_REASON(e.code), e.file,
                  static_cast<unsigned>(e.line));
    if (e.text != nullptr) {
      // Every BoringSSL declares ERR_add_error_data, which copies the text
      // (ERR_set_error_data, which would take it, came in 2021).
      ERR_add_error_data(1, e.text);
      OPENSSL_free(e.text);
    }
  }

  // The queue holds ERR_NUM_ERRORS - 1 entries at the most.
  std::array<Entry, ERR_NUM_ERRORS> entries_{};
  size_t count_ = 0;
};
#else
// OpenSSL 3's RSA key generation keeps the caller's entries: a mark is
// enough.
class ErrorQueueKeeper {
 public:
  ErrorQueueKeeper() = default;

 private:
  ErrorQueueScope scope_;
};
#endif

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

#if defined(OPENSSL_IS_BORINGSSL)
namespace backend_internal {

using MontCtxPtr = Owned<BN_MONT_CTX, BN_MONT_CTX_free>;

// The padded agreement built from what every BoringSSL declares: the
// revisions before 2021 (those of API 28 devices among them) have no
// DH_compute_key_padded, and their DH_compute_key writes the secret in its
// minimal length, which depends on its value. Later revisions build it the
// same way, so that one path is what every BoringSSL build runs and what a
// library built against any of them imports. The peer is checked as
// DH_compute_key checks it (DH_check_pub_key: 0, 1, p - 1 and above refused,
// the subgroup with q), the power taken with the constant-time Montgomery
// exponentiation, and the result written at the prime's width. Returns
// DH_size(dh), or -1.
inline int dh_compute_padded_from_parts(unsigned char* out, const BIGNUM* peer,
                                        DH* dh) {
  const BIGNUM* p = nullptr;
  const BIGNUM* x = nullptr;
  DH_get0_pqg(dh, &p, nullptr, nullptr);
  DH_get0_key(dh, nullptr, &x);
  int flags = 0;
  if (p == nullptr || x == nullptr || DH_check_pub_key(dh, peer, &flags) != 1 ||
      flags != 0) {
    return -1;
  }
  const BnCtxPtr ctx(BN_CTX_new());
  const BignumPtr secret(BN_new());
  const MontCtxPtr mont(ctx ? BN_MONT_CTX_new_for_modulus(p, ctx.get())
                            : nullptr);
  const size_t size = DH_size(dh);
  const bool ok = secret && mont &&
                  BN_mod_exp_mont_consttime(secret.get(), peer, x, p, ctx.get(),
                                            mont.get()) == 1 &&
                  BN_bn2bin_padded(out, size, secret.get()) == 1;
  return ok ? static_cast<int>(size) : -1;
}

}  // namespace backend_internal
#endif

// Agrees the DH secret of |dh|'s private key and |peer| into |out| (room for
// DH_size(dh) bytes) at the full width of the prime, leading zero bytes
// kept, so that how it is written does not depend on its value; returns
// DH_size(dh), or -1. The backends differ in the peer values they take:
// OpenSSL 3 reduces a value of p or above, BoringSSL refuses it. Both builds
// refuse it here; the peer value is public.
inline int dh_compute_padded(unsigned char* out, const BIGNUM* peer, DH* dh) {
  const BIGNUM* p = nullptr;
  DH_get0_pqg(dh, &p, nullptr, nullptr);
  if (p == nullptr || BN_cmp(peer, p) >= 0) return -1;
#if defined(OPENSSL_IS_BORINGSSL)
  return backend_internal::dh_compute_padded_from_parts(out, peer, dh);
#else
  const int size = DH_size(dh);
  return DH_compute_key_padded(out, peer, dh) == size ? size : -1;
#endif
}

}  // namespace zul

#endif  // ZUL_COMMON_BACKEND_H_
