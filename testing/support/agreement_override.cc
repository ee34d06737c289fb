// SPDX-License-Identifier: Apache-2.0
// The key-agreement override of agreement_override.h. Test executables are
// linked with --wrap=ECDH_compute_key, so the library's calls of the
// libcrypto's ECDH_compute_key (and this file's) arrive here.

#include "support/agreement_override.h"

#include <atomic>

extern "C" int __real_ECDH_compute_key(void* out, size_t outlen,
                                       const EC_POINT* pub, const EC_KEY* key,
                                       void* (*kdf)(const void*, size_t, void*,
                                                    size_t*));

namespace {

std::atomic<zul_test::AgreementFn> g_override{nullptr};

}  // namespace

extern "C" int __wrap_ECDH_compute_key(void* out, size_t outlen,
                                       const EC_POINT* pub, const EC_KEY* key,
                                       void* (*kdf)(const void*, size_t, void*,
                                                    size_t*)) {
  if (zul_test::AgreementFn fn = g_override.load()) {
    return fn(out, outlen, pub, key, kdf);
  }
  return __real_ECDH_compute_key(out, outlen, pub, key, kdf);
}

namespace zul_test {

AgreementOverride::AgreementOverride(AgreementFn fn)
    : saved_(g_override.exchange(fn)) {}

AgreementOverride::~AgreementOverride() { g_override.store(saved_); }

}  // namespace zul_test
