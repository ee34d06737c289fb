// SPDX-License-Identifier: Apache-2.0
#include "emulator/emulator_keys.h"

#include <string.h>

#include "common/backend.h"
#include "support/rfc3526_group14.h"

namespace zul_emulator {
namespace keys {

const char* const kGroup14PrimeHex = zul_reference::kRfc3526Group14PrimeHex;

namespace {

// Stores |bn| into |kek| as a minimal-length big-endian number of type
// |type|. Returns false when it does not fit.
bool put_number(const BIGNUM* bn, uint32_t type, _kek* kek) {
  const int n = BN_num_bytes(bn);
  if (n <= 0 || static_cast<size_t>(n) > sizeof(kek->buf)) return false;
  kek->type = type;
  kek->len = static_cast<uint32_t>(BN_bn2bin(bn, kek->buf));
  return kek->len == static_cast<uint32_t>(n);
}

// DH group-14 key pair into keks[0] (public) and keks[1] (private).
bool generate_dh(_kek* keks) {
  zul::DhPtr dh(DH_new());
  BIGNUM* p_raw = nullptr;
  zul::BignumPtr g(BN_new());
  if (!dh || !g || BN_hex2bn(&p_raw, kGroup14PrimeHex) == 0 ||
      BN_set_word(g.get(), 2) != 1) {
    BN_free(p_raw);
    return false;
  }
  zul::BignumPtr p(p_raw);
  if (DH_set0_pqg(dh.get(), p.get(), nullptr, g.get()) != 1) return false;
  (void)p.release();  // owned by |dh| now
  (void)g.release();
  if (DH_generate_key(dh.get()) != 1) return false;
  const BIGNUM* pub = nullptr;
  const BIGNUM* priv = nullptr;
  DH_get0_key(dh.get(), &pub, &priv);
  return pub && priv && put_number(pub, KEK_TYPE_DH_PUB, &keks[0]) &&
         put_number(priv, KEK_TYPE_DH_PRIV, &keks[1]);
}

// P-256 key pair into keks[0] (65-byte uncompressed point) and keks[1]
// (private scalar).
bool generate_p256(_kek* keks) {
  zul::EcKeyPtr key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  if (!key || EC_KEY_generate_key(key.get()) != 1) return false;
  const EC_GROUP* group = EC_KEY_get0_group(key.get());
  const EC_POINT* pub = EC_KEY_get0_public_key(key.get());
  const BIGNUM* priv = EC_KEY_get0_private_key(key.get());
  if (!group || !pub || !priv) return false;
  const size_t n =
      EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, keks[0].buf,
                         sizeof(keks[0].buf), nullptr);
  if (n != 65) return false;
  keks[0].type = KEK_TYPE_ECDH256_PUB;
  keks[0].len = 65;
  return put_number(priv, KEK_TYPE_ECDH256_PRIV, &keks[1]);
}

// Starts AES-256-GCM on |ctx| under |key| and the kNonceLen-byte |nonce|,
// sealing when |enc| is 1 and opening when it is 0, authenticates the
// |aad_len| bytes at |aad| and runs the |len| bytes at |in| through into
// |out|. The lengths fit an int (the callers check).
bool gcm_update(EVP_CIPHER_CTX* ctx, int enc, const unsigned char* key,
                const unsigned char* nonce, const unsigned char* aad,
                size_t aad_len, const unsigned char* in, size_t len,
                unsigned char* out) {
  int n = 0;
  return EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr,
                           enc) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN,
                             static_cast<int>(kNonceLen), nullptr) == 1 &&
         EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nonce, enc) == 1 &&
         EVP_CipherUpdate(ctx, nullptr, &n, aad, static_cast<int>(aad_len)) ==
             1 &&
         EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len)) == 1 &&
         static_cast<size_t>(n) == len;
}

}  // namespace

void cleanse(void* p, size_t len) { OPENSSL_cleanse(p, len); }

bool generate(PersonaKeys* out) {
  memset(out, 0, sizeof(*out));
  const bool ok = RAND_bytes(out->sym, sizeof(out->sym)) == 1 &&
                  generate_dh(&out->keks[0]) && generate_p256(&out->keks[2]);
  if (!ok) cleanse(out, sizeof(*out));
  return ok;
}

bool seal(const unsigned char* key, const unsigned char* aad, size_t aad_len,
          const unsigned char* in, size_t len, unsigned char* out) {
  if (len > 0x7fffffff || aad_len > 0x7fffffff) return false;
  unsigned char* nonce = out;
  unsigned char* ciphertext = out + kNonceLen;
  unsigned char* tag = ciphertext + len;
  zul::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int final_len = 0;
  return ctx && RAND_bytes(nonce, kNonceLen) == 1 &&
         gcm_update(ctx.get(), 1, key, nonce, aad, aad_len, in, len,
                    ciphertext) &&
         EVP_CipherFinal_ex(ctx.get(), ciphertext + len, &final_len) == 1 &&
         final_len == 0 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG,
                             static_cast<int>(kTagLen), tag) == 1;
}

bool unseal(const unsigned char* key, const unsigned char* aad, size_t aad_len,
            const unsigned char* sealed, size_t sealed_len,
            unsigned char* out) {
  if (sealed_len < kNonceLen + kTagLen || sealed_len > 0x7fffffff ||
      aad_len > 0x7fffffff) {
    return false;
  }
  const size_t len = sealed_len - kNonceLen - kTagLen;
  const unsigned char* nonce = sealed;
  const unsigned char* ciphertext = sealed + kNonceLen;
  unsigned char tag[kTagLen];
  memcpy(tag, ciphertext + len, kTagLen);
  zul::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int final_len = 0;
  const bool ok = ctx &&
                  gcm_update(ctx.get(), 0, key, nonce, aad, aad_len, ciphertext,
                             len, out) &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG,
                                      static_cast<int>(kTagLen), tag) == 1 &&
                  EVP_CipherFinal_ex(ctx.get(), out + len, &final_len) == 1 &&
                  final_len == 0;
  if (!ok) cleanse(out, len);
  return ok;
}

}  // namespace keys
}  // namespace zul_emulator
