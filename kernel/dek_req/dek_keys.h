/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Key material of the dek_req module: persona key pairs made with the
 * kernel's kpp algorithms and the AES-256-GCM sealing of wrapped DEKs.
 */
#ifndef DEK_KEYS_H
#define DEK_KEYS_H

#include <linux/types.h>

#include "uapi/dek_req.h"

struct crypto_aead;

/*
 * Fills |keks| (types 13 to 16) with a fresh DH group-14 pair and a fresh
 * P-256 pair in the records' format: big-endian numbers of minimal length,
 * the public point as 65 uncompressed bytes, the rest of each buffer zero.
 * Returns 0 or a negative errno (|keks| then all zero). Exported to the
 * test module (namespace DEK_REQ_TEST), which makes personas with it.
 */
int dek_make_keks(struct dek_kek keks[DEK_KEK_TYPES]);

/*
 * An AES-256-GCM transform keyed with |key| (DEK_SYM_KEY_LEN bytes), with
 * a 16-byte tag, or an ERR_PTR.
 */
struct crypto_aead *dek_new_aead(const u8 *key);

/*
 * Seals |len| bytes at |in| with associated data |aad| (8 bytes) under
 * |tfm| and the fresh |nonce| (DEK_NONCE_LEN bytes): writes the nonce, the
 * ciphertext and the tag, |len| + 28 bytes, to |out|. Returns 0 or a
 * negative errno (|out| then zero).
 */
int dek_seal(struct crypto_aead *tfm, const u8 *aad, const u8 *nonce,
	     const u8 *in, u32 len, u8 *out);

/*
 * Opens |sealed_len| bytes (nonce || ciphertext || tag, at least 28) into
 * |out| (|sealed_len| - 28 bytes). Returns 0, -EBADMSG when the record does
 * not authenticate, or another negative errno; |out| is zero on failure.
 */
int dek_open(struct crypto_aead *tfm, const u8 *aad, const u8 *in,
	     u32 sealed_len, u8 *out);

/* Checks that the kernel offers every algorithm the driver needs. */
int dek_check_algorithms(void);

#endif /* DEK_KEYS_H */
