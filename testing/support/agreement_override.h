// SPDX-License-Identifier: Apache-2.0
// Key agreements that fail after both keys were loaded: a test replaces the
// libcrypto's ECDH_compute_key, as the library's code calls it, for the
// lifetime of an AgreementOverride. The test executables are linked with
// --wrap=ECDH_compute_key, which routes every such call through
// agreement_override.cc; the shipped library has no such seam.

#ifndef ZUL_TESTING_SUPPORT_AGREEMENT_OVERRIDE_H_
#define ZUL_TESTING_SUPPORT_AGREEMENT_OVERRIDE_H_

#include <stddef.h>
#include <string.h>

#include "common/backend.h"

namespace zul_test {

using AgreementFn = int (*)(void*, size_t, const EC_POINT*, const EC_KEY*,
                            void* (*)(const void*, size_t, void*, size_t*));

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

}  // namespace zul_test

#endif  // ZUL_TESTING_SUPPORT_AGREEMENT_OVERRIDE_H_
