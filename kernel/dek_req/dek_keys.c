// SPDX-License-Identifier: GPL-2.0
/*
 * Key material of the dek_req module. Key pairs come from the kernel's kpp
 * algorithms ("dh" over the RFC 3526 2048-bit group, "ecdh-nist-p256") with
 * private keys drawn from get_random_bytes_wait, which waits until the
 * kernel's generator is seeded (the test module makes personas with them);
 * wrapped DEKs are sealed with "gcm(aes)", under nonces the caller draws.
 * Every buffer that held key material is cleared before it is freed; the
 * transforms, which keep the last private key set, are freed after each
 * pair (the crypto core clears them).
 */

#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <crypto/aead.h>
#include <crypto/dh.h>
#include <crypto/ecdh.h>
#include <crypto/kpp.h>
#include <linux/err.h>
#include <linux/module.h>
#include <linux/random.h>
#include <linux/scatterlist.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "dek_keys.h"

#define DEK_DH_LEN 256
#define DEK_P256_LEN 32
#define DEK_AAD_LEN 8
/* Private keys the kernel refuses are drawn again, this many times. */
#define DEK_KEY_TRIES 64

/* RFC 3526, 2048-bit MODP group (group 14), generator 2. */
static const u8 dek_group14_prime[DEK_DH_LEN] = {
	0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2,
	0x21, 0x68, 0xC2, 0x34, 0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1,
	0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74, 0x02, 0x0B, 0xBE, 0xA6,
	0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
	0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D,
	0xF2, 0x5F, 0x14, 0x37, 0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45,
	0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6, 0xF4, 0x4C, 0x42, 0xE9,
	0xA6, 0x37, 0xED, 0x6B, 0x0B, 0xFF, 0x5C, 0xB6, 0xF4, 0x06, 0xB7, 0xED,
	0xEE, 0x38, 0x6B, 0xFB, 0x5A, 0x89, 0x9F, 0xA5, 0xAE, 0x9F, 0x24, 0x11,
	0x7C, 0x4B, 0x1F, 0xE6, 0x49, 0x28, 0x66, 0x51, 0xEC, 0xE4, 0x5B, 0x3D,
	0xC2, 0x00, 0x7C, 0xB8, 0xA1, 0x63, 0xBF, 0x05, 0x98, 0xDA, 0x48, 0x36,
	0x1C, 0x55, 0xD3, 0x9A, 0x69, 0x16, 0x3F, 0xA8, 0xFD, 0x24, 0xCF, 0x5F,
	0x83, 0x65, 0x5D, 0x23, 0xDC, 0xA3, 0xAD, 0x96, 0x1C, 0x62, 0xF3, 0x56,
	0x20, 0x85, 0x52, 0xBB, 0x9E, 0xD5, 0x29, 0x07, 0x70, 0x96, 0x96, 0x6D,
	0x67, 0x0C, 0x35, 0x4E, 0x4A, 0xBC, 0x98, 0x04, 0xF1, 0x74, 0x6C, 0x08,
	0xCA, 0x18, 0x21, 0x7C, 0x32, 0x90, 0x5E, 0x46, 0x2E, 0x36, 0xCE, 0x3B,
	0xE3, 0x9E, 0x77, 0x2C, 0x18, 0x0E, 0x86, 0x03, 0x9B, 0x27, 0x83, 0xA2,
	0xEC, 0x07, 0xA2, 0x8F, 0xB5, 0xC5, 0x5D, 0xF0, 0x6F, 0x4C, 0x52, 0xC9,
	0xDE, 0x2B, 0xCB, 0xF6, 0x95, 0x58, 0x17, 0x18, 0x39, 0x95, 0x49, 0x7C,
	0xEA, 0x95, 0x6A, 0xE5, 0x15, 0xD2, 0x26, 0x18, 0x98, 0xFA, 0x05, 0x10,
	0x15, 0x72, 0x8E, 0x5A, 0x8A, 0xAC, 0xAA, 0x68, 0xFF, 0xFF, 0xFF, 0xFF,
	0xFF, 0xFF, 0xFF, 0xFF,
};

static const u8 dek_group14_generator[1] = { 2 };

/* The order of the P-256 base point. */
static const u8 dek_p256_order[DEK_P256_LEN] = {
	0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
	0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
	0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51,
};

/* Scratch space of one key pair; cleared and freed as a whole. */
struct dek_pair_work {
	u8 priv[DEK_DH_LEN];
	u8 pub[2 * DEK_DH_LEN];
	/* the kpp encoding of the private key (with p and g for DH) */
	u8 secret[2 * DEK_DH_LEN + 64];
};

/*
 * Stores |len| big-endian bytes at |num| into |kek| without leading zero
 * bytes.
 */
static void dek_put_number(struct dek_kek *kek, u32 type, const u8 *num,
			   size_t len)
{
	size_t skip = 0;

	while (skip + 1 < len && num[skip] == 0)
		skip++;
	kek->type = type;
	kek->len = len - skip;
	memcpy(kek->buf, num + skip, len - skip);
}

/* Runs generate_public_key on |tfm| into |out| (|out_len| bytes). */
static int dek_kpp_public(struct crypto_kpp *tfm, u8 *out,
			  unsigned int out_len)
{
	struct kpp_request *req;
	struct scatterlist dst;
	DECLARE_CRYPTO_WAIT(wait);
	int err;

	req = kpp_request_alloc(tfm, GFP_KERNEL);
	if (!req)
		return -ENOMEM;
	sg_init_one(&dst, out, out_len);
	kpp_request_set_input(req, NULL, 0);
	kpp_request_set_output(req, &dst, out_len);
	kpp_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG |
				      CRYPTO_TFM_REQ_MAY_SLEEP,
				 crypto_req_done, &wait);
	err = crypto_wait_req(crypto_kpp_generate_public_key(req), &wait);
	kpp_request_free(req);
	return err;
}

/* A P-256 pair: a private scalar in [1, n - 1], the public point. */
static int dek_make_p256(struct dek_pair_work *w, struct dek_kek *pub,
			 struct dek_kek *priv)
{
	struct crypto_kpp *tfm;
	struct ecdh params;
	unsigned int secret_len;
	int tries, err = -EAGAIN;

	tfm = crypto_alloc_kpp("ecdh-nist-p256", 0, 0);
	if (IS_ERR(tfm))
		return PTR_ERR(tfm);
	for (tries = 0; tries < DEK_KEY_TRIES && err == -EAGAIN; tries++) {
		err = get_random_bytes_wait(w->priv, DEK_P256_LEN);
		if (err)
			break;
		err = -EAGAIN;
		if (!memchr_inv(w->priv, 0, DEK_P256_LEN) ||
		    memcmp(w->priv, dek_p256_order, DEK_P256_LEN) >= 0)
			continue;
		params.key = (char *)w->priv;
		params.key_size = DEK_P256_LEN;
		secret_len = crypto_ecdh_key_len(&params);
		if (secret_len > sizeof(w->secret)) {
			err = -EOVERFLOW;
			break;
		}
		err = crypto_ecdh_encode_key((char *)w->secret, secret_len,
					     &params);
		if (!err)
			err = crypto_kpp_set_secret(tfm, w->secret,
						    secret_len);
		/* The kernel checks scalars its own way: draw another. */
		if (err == -EINVAL)
			err = -EAGAIN;
	}
	if (!err)
		err = dek_kpp_public(tfm, w->pub, 2 * DEK_P256_LEN);
	if (!err) {
		pub->type = DEK_KEK_TYPE_P256_PUB;
		pub->len = 1 + 2 * DEK_P256_LEN;
		pub->buf[0] = 0x04; /* uncompressed point: x || y follow */
		memcpy(pub->buf + 1, w->pub, 2 * DEK_P256_LEN);
		dek_put_number(priv, DEK_KEK_TYPE_P256_PRIV, w->priv,
			       DEK_P256_LEN);
	}
	crypto_free_kpp(tfm);
	return err;
}

/* A DH group-14 pair: a private exponent of 2 to 2047 bits, 2^x mod p. */
static int dek_make_dh(struct dek_pair_work *w, struct dek_kek *pub,
		       struct dek_kek *priv)
{
	struct crypto_kpp *tfm;
	struct dh params;
	unsigned int secret_len;
	size_t skip;
	int err;

	do {
		err = get_random_bytes_wait(w->priv, DEK_DH_LEN);
		if (err)
			return err;
		w->priv[0] &= 0x7F;
		skip = 0;
		while (skip < DEK_DH_LEN && w->priv[skip] == 0)
			skip++;
	} while (skip == DEK_DH_LEN ||
		 (skip == DEK_DH_LEN - 1 && w->priv[skip] < 2));

	tfm = crypto_alloc_kpp("dh", 0, 0);
	if (IS_ERR(tfm))
		return PTR_ERR(tfm);
	params.key = w->priv + skip;
	params.key_size = DEK_DH_LEN - skip;
	params.p = dek_group14_prime;
	params.p_size = DEK_DH_LEN;
	params.g = dek_group14_generator;
	params.g_size = sizeof(dek_group14_generator);
	secret_len = crypto_dh_key_len(&params);
	err = secret_len > sizeof(w->secret) ? -EOVERFLOW : 0;
	if (!err)
		err = crypto_dh_encode_key((char *)w->secret, secret_len,
					   &params);
	if (!err)
		err = crypto_kpp_set_secret(tfm, w->secret, secret_len);
	if (!err)
		err = dek_kpp_public(tfm, w->pub, DEK_DH_LEN);
	if (!err) {
		dek_put_number(pub, DEK_KEK_TYPE_DH_PUB, w->pub, DEK_DH_LEN);
		dek_put_number(priv, DEK_KEK_TYPE_DH_PRIV, w->priv, DEK_DH_LEN);
	}
	crypto_free_kpp(tfm);
	return err;
}

int dek_make_keks(struct dek_kek keks[DEK_KEK_TYPES])
{
	struct dek_pair_work *w;
	int err;

	memset(keks, 0, sizeof(*keks) * DEK_KEK_TYPES);
	w = kzalloc(sizeof(*w), GFP_KERNEL);
	if (!w)
		return -ENOMEM;
	err = dek_make_dh(w, &keks[0], &keks[1]);
	memzero_explicit(w, sizeof(*w));
	if (!err)
		err = dek_make_p256(w, &keks[2], &keks[3]);
	kfree_sensitive(w);
	if (err)
		memzero_explicit(keks, sizeof(*keks) * DEK_KEK_TYPES);
	return err;
}
EXPORT_SYMBOL_NS_GPL(dek_make_keks, DEK_REQ_TEST);

struct crypto_aead *dek_new_aead(const u8 *key)
{
	struct crypto_aead *tfm;
	int err;

	tfm = crypto_alloc_aead("gcm(aes)", 0, 0);
	if (IS_ERR(tfm))
		return tfm;
	err = crypto_aead_setkey(tfm, key, DEK_SYM_KEY_LEN);
	if (!err)
		err = crypto_aead_setauthsize(tfm, DEK_TAG_LEN);
	if (err) {
		crypto_free_aead(tfm);
		return ERR_PTR(err);
	}
	return tfm;
}

/*
 * Scratch space of one seal or open: the associated data, then the text
 * and the tag, in one buffer the scatterlist covers.
 */
struct dek_aead_work {
	u8 iv[DEK_NONCE_LEN];
	u8 data[DEK_AAD_LEN + DEK_KEY_MAXLEN + DEK_TAG_LEN];
};

/*
 * Runs one GCM operation in place over w->data: |text_len| bytes after the
 * associated data (ciphertext and tag when decrypting).
 */
static int dek_gcm(struct crypto_aead *tfm, struct dek_aead_work *w,
		   unsigned int text_len, bool encrypt)
{
	struct aead_request *req;
	struct scatterlist sg;
	DECLARE_CRYPTO_WAIT(wait);
	int err;

	req = aead_request_alloc(tfm, GFP_KERNEL);
	if (!req)
		return -ENOMEM;
	sg_init_one(&sg, w->data,
		    DEK_AAD_LEN + text_len + (encrypt ? DEK_TAG_LEN : 0));
	aead_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG |
				       CRYPTO_TFM_REQ_MAY_SLEEP,
				  crypto_req_done, &wait);
	aead_request_set_ad(req, DEK_AAD_LEN);
	aead_request_set_crypt(req, &sg, &sg, text_len, w->iv);
	err = crypto_wait_req(encrypt ? crypto_aead_encrypt(req) :
					crypto_aead_decrypt(req),
			      &wait);
	aead_request_free(req);
	return err;
}

int dek_seal(struct crypto_aead *tfm, const u8 *aad, const u8 *nonce,
	     const u8 *in, u32 len, u8 *out)
{
	struct dek_aead_work *w;
	int err;

	if (len > DEK_MAX_WRAPPABLE_LEN)
		return -EINVAL;
	w = kzalloc(sizeof(*w), GFP_KERNEL);
	if (!w)
		return -ENOMEM;
	memcpy(w->iv, nonce, DEK_NONCE_LEN);
	memcpy(w->data, aad, DEK_AAD_LEN);
	memcpy(w->data + DEK_AAD_LEN, in, len);
	err = dek_gcm(tfm, w, len, true);
	if (!err) {
		memcpy(out, w->iv, DEK_NONCE_LEN);
		memcpy(out + DEK_NONCE_LEN, w->data + DEK_AAD_LEN,
		       len + DEK_TAG_LEN);
	} else {
		memzero_explicit(out, len + DEK_WRAP_OVERHEAD);
	}
	kfree_sensitive(w);
	return err;
}

int dek_open(struct crypto_aead *tfm, const u8 *aad, const u8 *in,
	     u32 sealed_len, u8 *out)
{
	struct dek_aead_work *w;
	u32 len;
	int err;

	if (sealed_len < DEK_WRAP_OVERHEAD || sealed_len > DEK_KEY_MAXLEN)
		return -EINVAL;
	len = sealed_len - DEK_WRAP_OVERHEAD;
	w = kzalloc(sizeof(*w), GFP_KERNEL);
	if (!w)
		return -ENOMEM;
	memcpy(w->iv, in, DEK_NONCE_LEN);
	memcpy(w->data, aad, DEK_AAD_LEN);
	memcpy(w->data + DEK_AAD_LEN, in + DEK_NONCE_LEN, len + DEK_TAG_LEN);
	err = dek_gcm(tfm, w, len + DEK_TAG_LEN, false);
	if (!err)
		memcpy(out, w->data + DEK_AAD_LEN, len);
	else
		memzero_explicit(out, len);
	kfree_sensitive(w);
	return err;
}

int dek_check_algorithms(void)
{
	static const char *const kpp[] = { "dh", "ecdh-nist-p256" };
	struct crypto_aead *aead;
	struct crypto_kpp *tfm;
	size_t i;

	aead = crypto_alloc_aead("gcm(aes)", 0, 0);
	if (IS_ERR(aead)) {
		pr_err("gcm(aes) unavailable (%ld)\n", PTR_ERR(aead));
		return PTR_ERR(aead);
	}
	crypto_free_aead(aead);
	for (i = 0; i < ARRAY_SIZE(kpp); i++) {
		tfm = crypto_alloc_kpp(kpp[i], 0, 0);
		if (IS_ERR(tfm)) {
			pr_err("%s unavailable (%ld)\n", kpp[i],
			       PTR_ERR(tfm));
			return PTR_ERR(tfm);
		}
		crypto_free_kpp(tfm);
	}
	return 0;
}
