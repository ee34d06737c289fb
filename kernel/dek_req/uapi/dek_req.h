/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * The user-space interface of the dek_req module: the four requests of
 * /dev/dek_req with their records, and the requests of /dev/dek_persona
 * with which the system installs a persona's keys, locks and unlocks it
 * and removes it (docs/driver.md).
 *
 * Every field is a fixed-width integer or a byte array and every record has
 * the same layout for 32-bit and 64-bit callers, so a 64-bit kernel serves
 * 32-bit programs with the same code.
 */
#ifndef _UAPI_DEK_REQ_H
#define _UAPI_DEK_REQ_H

#include <linux/ioctl.h>
#include <linux/types.h>

/*
 * Request codes of /dev/dek_req. They are fixed numbers that user space has
 * used for years, and they stay as they are: unlike the _IOR/_IOW codes of
 * the kernel's convention, their size field says 4 whatever the record,
 * and the direction bits do not say which way the record travels (the
 * driver copies the whole record of the request in, and out again on
 * success: DEK_*_RECORD_SIZE bytes).
 */
#define DEK_ENCRYPT_DEK 0x40047702U
#define DEK_DECRYPT_DEK 0x80047703U
#define DEK_GET_KEK 0x40047709U
#define DEK_IS_KEK_AVAIL 0x4004770BU

#define DEK_KEY_MAXLEN 400
#define DEK_KEK_MAXLEN 516

#define DEK_KEK_TYPE_DH_PUB 13
#define DEK_KEK_TYPE_DH_PRIV 14
#define DEK_KEK_TYPE_P256_PUB 15
#define DEK_KEK_TYPE_P256_PRIV 16
#define DEK_KEK_TYPE_FIRST DEK_KEK_TYPE_DH_PUB
#define DEK_KEK_TYPES 4

/* The wrapped record: type 2, len = DEK len + 28, nonce || ct || tag. */
#define DEK_WRAPPED_TYPE 2
#define DEK_NONCE_LEN 12
#define DEK_TAG_LEN 16
#define DEK_WRAP_OVERHEAD (DEK_NONCE_LEN + DEK_TAG_LEN)
#define DEK_MAX_WRAPPABLE_LEN (DEK_KEY_MAXLEN - DEK_WRAP_OVERHEAD)
#define DEK_SYM_KEY_LEN 32

struct dek_key {
	__u32 type;
	__u32 len;
	__u8 buf[DEK_KEY_MAXLEN];
};

struct dek_kek {
	__u32 type;
	__u32 len;
	__u8 buf[DEK_KEK_MAXLEN];
};

struct dek_arg_get_kek {
	__s32 userid;
	__s32 kek_type;
	struct dek_kek kek;
};

struct dek_arg_crypt_dek {
	__s32 userid;
	struct dek_key dek;
	struct dek_key edek;
};

struct dek_arg_is_kek_avail {
	__s32 userid;
	__s32 kek_type;
	__s32 avail;
};

#define DEK_GET_KEK_RECORD_SIZE 532
#define DEK_CRYPT_DEK_RECORD_SIZE 820
#define DEK_IS_KEK_AVAIL_RECORD_SIZE 12
#define DEK_MAX_RECORD_SIZE DEK_CRYPT_DEK_RECORD_SIZE

/* ---------------------------------------------------------------------- */
/*
 * Requests of /dev/dek_persona (0600; opening it takes CAP_SYS_ADMIN). The
 * keys given are never handed back through this device.
 *
 * DEK_PERSONA_ADD installs a persona, unlocked, with the symmetric key and
 * the four KEKs of the record (types 13 to 16 in that order); flags is 0.
 * DEK_PERSONA_LOCK removes the symmetric key and the private KEKs of
 * |userid| (the public ones stay); DEK_PERSONA_UNLOCK installs them again
 * from a record like ADD's, whose public KEKs must be the persona's.
 * DEK_PERSONA_REMOVE removes the persona with all its keys.
 */
#define DEK_PERSONA_MAGIC 0xDF

struct dek_persona_keys {
	__s32 userid;
	__u32 flags;
	__u8 sym[DEK_SYM_KEY_LEN];
	struct dek_kek keks[DEK_KEK_TYPES];
};

#define DEK_PERSONA_KEYS_SIZE 2136

#define DEK_PERSONA_ADD _IOW(DEK_PERSONA_MAGIC, 1, struct dek_persona_keys)
#define DEK_PERSONA_LOCK _IOW(DEK_PERSONA_MAGIC, 2, __s32)
#define DEK_PERSONA_UNLOCK _IOW(DEK_PERSONA_MAGIC, 3, struct dek_persona_keys)
#define DEK_PERSONA_REMOVE _IOW(DEK_PERSONA_MAGIC, 4, __s32)

#endif /* _UAPI_DEK_REQ_H */
