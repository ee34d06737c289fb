// SPDX-License-Identifier: Apache-2.0
//
// A program outside the project that links an installed libzul_crypto, the
// way an integrator's daemon does, and runs against the emulated key
// driver (LD_PRELOAD). It also frees the library's DH object with the
// libcrypto it was compiled against, which works only when the package
// handed it the library's own libcrypto.

#define OPENSSL_SUPPRESS_DEPRECATED  // DH_get0_pqg
#include <openssl/bn.h>
#include <openssl/dh.h>
#include <stdio.h>
#include <string.h>
#include <zul_crypto.h>

#ifndef ZUL_CONSUMER_BACKEND
#error "build with -DZUL_CONSUMER_BACKEND=\"OpenSSL\" or \"BoringSSL\""
#endif

namespace {

int failed(const char* what) {
  (void)fprintf(stderr, "consumer: %s failed\n",
                what);  // exits non-zero anyway
  return 1;
}

bool same(const _key& a, const _key& b) {
  return a.len == b.len && a.len <= DEK_MAXLEN &&
         memcmp(a.buf, b.buf, a.len) == 0;
}

}  // namespace

int main() {
#if defined(OPENSSL_IS_BORINGSSL)
  const char* headers = "BoringSSL";
#else
  const char* headers = "OpenSSL";
#endif
  if (strcmp(headers, ZUL_CONSUMER_BACKEND) != 0) {
    // Exits non-zero anyway; a failed write cannot be reported.
    (void)fprintf(
        stderr, "consumer: compiled against %s headers, the library uses %s\n",
        headers, ZUL_CONSUMER_BACKEND);
    return 1;
  }
  _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(0);
  if (ctx == nullptr)
    return failed("new_ZUL_CRYPTO (is the emulated driver preloaded?)");
  _key dek{}, edek{}, back{};
  if (generate_dek(&dek) != 0) return failed("generate_dek");
  if (encrypt_dek(ctx, &dek, &edek) < 0) return failed("encrypt_dek");
  if (decrypt_edek(ctx, &edek, 0, &back) != 0 || !same(dek, back))
    return failed("decrypt_edek");
  if (is_kek_available(ctx, KEK_TYPE_ECDH256_PRIV) != 1)
    return failed("is_kek_available");

  _kek pub{}, priv{};
  _key pedek{}, pback{};
  if (zul_drv_get_kek(ctx->fd, ctx->userid, KEK_TYPE_ECDH256_PUB, &pub) != 0 ||
      zul_drv_get_kek(ctx->fd, ctx->userid, KEK_TYPE_ECDH256_PRIV, &priv) !=
          0) {
    return failed("zul_drv_get_kek");
  }
  if (ctx->ops->encryptDEK(&dek, &pedek, &pub) != 0)
    return failed("ops->encryptDEK");
  if (ctx->ops->decryptEDEK(&pedek, &pback, &priv) != 0 || !same(dek, pback)) {
    return failed("ops->decryptEDEK");
  }

  DH* dh = get_DH();
  const BIGNUM* p = nullptr;
  if (dh != nullptr) DH_get0_pqg(dh, &p, nullptr, nullptr);
  const int bits = p != nullptr ? static_cast<int>(BN_num_bits(p)) : 0;
  DH_free(dh);
  if (bits != 2048) return failed("get_DH");
  if (is_key_dump_enabled() != 0) return failed("is_key_dump_enabled");

  zeroOut(&dek);
  zeroOut(&back);
  zeroOut(&pback);
  free_ZUL_CRYPTO(ctx);
  printf(
      "consumer: kernel wrap, public-KEK wrap and DH group through the "
      "installed library: ok (%s)\n",
      headers);
  return 0;
}
