// SPDX-License-Identifier: Apache-2.0
// One-shot SHA-256 and HMAC-SHA256.

#include <string.h>

#include "common/backend.h"
#include "common/wipe.h"
#include "zul_crypto.h"

int hashSHA256(unsigned char* out, const unsigned char* data,
               unsigned int len) {
  memset(out, 0, SHA256_DIGEST_LENGTH);
  // The context's final state is the digest itself: it dies wiped.
  zul::Wiped<SHA256_CTX> ctx;
  SHA256_Init(ctx.get());
  SHA256_Update(ctx.get(), data, len);
  SHA256_Final(out, ctx.get());
  return 0;
}

int hmacSHA256(unsigned char* out, const unsigned char* data,
               unsigned int data_len, const unsigned char* key,
               unsigned int key_len) {
  constexpr unsigned int kNoLength = 0xFFFFFFFFu;
  unsigned int out_len = kNoLength;
  if (!zul::hmac_key_len_ok(key_len)) return -1;
  zul::PrimitiveErrorQueueScope errors;
  HMAC(EVP_sha256(), key, static_cast<zul::hmac_key_len_t>(key_len), data,
       data_len, out, &out_len);
  // BoringSSL's one-shot HMAC leaves the key block in its frame; OpenSSL 3's
  // leaves nothing (zul::kHmacStackResidue says which).
  if (zul::kHmacStackResidue != 0) zul::wipe_stack(zul::kHmacStackResidue);
  // A failed computation either leaves the holder untouched (BoringSSL) or
  // sets it to 0 (OpenSSL 3): only a full digest length is success.
  const bool ok = out_len == SHA256_DIGEST_LENGTH;
  return errors.result(ok ? 0 : -1, ok);
}
