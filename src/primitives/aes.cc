// SPDX-License-Identifier: Apache-2.0
// AES-256-CBC with PKCS#7 padding: one procedure run in two directions.

#include <limits.h>

#include "common/backend.h"
#include "common/constant_time.h"
#include "common/log.h"
#include "common/wipe.h"
#include "primitives/aes_internal.h"
#include "zul_crypto.h"

namespace {

// One direction of the cipher interface, with the step codes it logs.
struct AesDirection {
  const char* name;
  int (*init)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*,
              const unsigned char*);
  int (*update)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*,
                int);
  int (*final)(EVP_CIPHER_CTX*, unsigned char*, int*);
  int init_code;
  int update_code;
  int final_code;
};

constexpr AesDirection kEncrypt = {"aes_encrypt",
                                   EVP_EncryptInit_ex,
                                   EVP_EncryptUpdate,
                                   EVP_EncryptFinal_ex,
                                   55,
                                   60,
                                   66};
constexpr AesDirection kDecrypt = {"aes_decrypt",
                                   EVP_DecryptInit_ex,
                                   EVP_DecryptUpdate,
                                   EVP_DecryptFinal_ex,
                                   19,
                                   24,
                                   30};

// Runs |dir| over |len| bytes of |in| into |out| with the 32-byte |key| and
// 16-byte |iv|. Returns the number of bytes written, or -1 after one log line
// naming the failed step (no line when no context could be allocated). After
// a failed final step the first |len| bytes of |out| are wiped.
int aes_steps(const AesDirection& dir, const unsigned char* in,
              unsigned int len, const unsigned char* key,
              const unsigned char* iv, unsigned char* out) {
  zul::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return -1;
  if (dir.init(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1) {
    zul::log_info("%s error : %d\n", dir.name, dir.init_code);
    return -1;
  }
  int first = 0;
  // A length the cipher interface cannot take fails the update step.
  if (len > static_cast<unsigned int>(INT_MAX) ||
      dir.update(ctx.get(), out, &first, in, static_cast<int>(len)) != 1) {
    zul::log_info("%s error : %d\n", dir.name, dir.update_code);
    return -1;
  }
  int second = 0;
  if (dir.final(ctx.get(), out + first, &second) != 1) {
    // Blocks already written may be plaintext of a damaged record. Some
    // backends write every whole block, the held-back last one included,
    // so the wipe covers |len| bytes, which every output buffer holds.
    zul::wipe(out, len);
    zul::log_info("%s error : %d\n", dir.name, dir.final_code);
    return -1;
  }
  return first + second;
}

// aes_steps, then the stack the libcrypto's frames used burnt where it
// leaves the key or blocks there (zul::kAesStackResidue says which).
int aes_run(const AesDirection& dir, const unsigned char* in, unsigned int len,
            const unsigned char* key, const unsigned char* iv,
            unsigned char* out) {
  const int r = aes_steps(dir, in, len, key, iv, out);
  if (zul::kAesStackResidue != 0) zul::wipe_stack(zul::kAesStackResidue);
  return r;
}

// aes_run as an exported call: the caller's error queue kept.
int aes_exported(const AesDirection& dir, const unsigned char* in,
                 unsigned int len, const unsigned char* key,
                 const unsigned char* iv, unsigned char* out) {
  zul::PrimitiveErrorQueueScope errors;
  int r = aes_run(dir, in, len, key, iv, out);
  // The length, or the failure, is the caller's answer: public from here.
  zul::ct::declassify(&r, sizeof(r));
  return errors.result(r, r >= 0);
}

}  // namespace

namespace zul {

int aes_cbc_encrypt(const unsigned char* in, unsigned int len,
                    const unsigned char* key, const unsigned char* iv,
                    unsigned char* out) {
  return aes_run(kEncrypt, in, len, key, iv, out);
}

int aes_cbc_decrypt(const unsigned char* in, unsigned int len,
                    const unsigned char* key, const unsigned char* iv,
                    unsigned char* out) {
  return aes_run(kDecrypt, in, len, key, iv, out);
}

}  // namespace zul

int aes_encrypt(unsigned char* in, unsigned int len, unsigned char* key,
                unsigned char* iv, unsigned char* out) {
  return aes_exported(kEncrypt, in, len, key, iv, out);
}

int aes_decrypt(unsigned char* in, unsigned int len, unsigned char* key,
                unsigned char* iv, unsigned char* out) {
  return aes_exported(kDecrypt, in, len, key, iv, out);
}
