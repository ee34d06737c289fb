// SPDX-License-Identifier: Apache-2.0
// AES-256-CBC with PKCS#7 padding for the library's own callers: the
// exported aes_encrypt and aes_decrypt without their error-queue scope, so
// that the wrapping code (which opens its own scope) can call them.

#ifndef ZUL_PRIMITIVES_AES_INTERNAL_H_
#define ZUL_PRIMITIVES_AES_INTERNAL_H_

namespace zul {

// As aes_encrypt and aes_decrypt in zul_crypto.h: |len| bytes of |in| into
// |out| with the 32-byte |key| and the 16-byte |iv|. Return the number of
// bytes written, or -1 after one log line naming the failed step (none when
// no cipher context could be allocated).
int aes_cbc_encrypt(const unsigned char* in, unsigned int len,
                    const unsigned char* key, const unsigned char* iv,
                    unsigned char* out);
int aes_cbc_decrypt(const unsigned char* in, unsigned int len,
                    const unsigned char* key, const unsigned char* iv,
                    unsigned char* out);

}  // namespace zul

#endif  // ZUL_PRIMITIVES_AES_INTERNAL_H_
