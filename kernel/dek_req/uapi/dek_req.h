/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * The user-space interface of the dek_req module: the four requests of
 * /dev/dek_req with their records, and the control requests of /dev/dek_ctl
 * that tests use to set the driver's state (docs/driver.md); the control
 * device exists only when the module is loaded with test_control=1.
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
 * Request codes of /dev/dek_req. They are fixed numbers: their size field
 * says 4 whatever the record, and the driver copies the whole record of
 * the request in and out (DEK_*_RECORD_SIZE bytes).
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
/* Control requests of /dev/dek_ctl (root only). */

#define DEK_CTL_MAGIC 0xDE

/*
 * A persona. With DEK_PERSONA_PROVISIONED the driver takes sym and keks
 * (types 13 to 16 in that order) from the record; otherwise it makes them
 * itself and the record's keys are ignored.
 */
#define DEK_PERSONA_PROVISIONED 1U
struct dek_ctl_persona {
	__s32 userid;
	__u32 flags;
	__u8 sym[DEK_SYM_KEY_LEN];
	struct dek_kek keks[DEK_KEK_TYPES];
};

struct dek_ctl_lock {
	__s32 userid;
	__u32 locked;
};

/* The persona's KEK of |type| whatever its lock state. */
struct dek_ctl_kek {
	__s32 userid;
	__s32 type;
	struct dek_kek kek;
};

#define DEK_KEY_DUMP_MAXLEN 64
struct dek_ctl_key_dump {
	__u32 present;
	__u32 len;
	__u8 content[DEK_KEY_DUMP_MAXLEN];
};

/* Request kinds an injection counts. */
#define DEK_KIND_GET_KEK (1U << 0)
#define DEK_KIND_ENCRYPT (1U << 1)
#define DEK_KIND_DECRYPT (1U << 2)
#define DEK_KIND_IS_KEK_AVAIL (1U << 3)
#define DEK_KIND_OTHER (1U << 4)
#define DEK_KIND_ANY 0x1FU

/*
 * Injected answers. An injection counts the requests of its kinds and acts
 * on the nth of them (nth 1: the next one), then it is used up. One
 * injection of each action can be pending; a new one replaces it.
 * - ERRNO: the request fails with errno |value| (1 to 511: the kernel
 *   keeps the values from 512 up for itself, such as ERESTARTSYS);
 * - RESULT: the request returns |value| (above 0, or below -4095), writing
 *   nothing;
 * - ANSWER: the driver copies |len| bytes (at most the record's size) over
 *   the record and returns 0 (|value| 0), fails with errno |err| (1 to
 *   511; |value| -1), or returns |value| (above 0 or below -4095);
 * - SKIP_AVAIL: DEK_IS_KEK_AVAIL succeeds without writing its record;
 * - WRAP_TYPE: a successful DEK_ENCRYPT_DEK writes |value| as the wrapped
 *   record's type.
 * When several act on one request: ERRNO, then RESULT, then ANSWER, then
 * the driver's own answer (with SKIP_AVAIL and WRAP_TYPE).
 */
#define DEK_INJECT_ERRNO 0
#define DEK_INJECT_RESULT 1
#define DEK_INJECT_ANSWER 2
#define DEK_INJECT_SKIP_AVAIL 3
#define DEK_INJECT_WRAP_TYPE 4
#define DEK_INJECT_ACTIONS 5
struct dek_ctl_inject {
	__u32 action;
	__u32 kinds;
	__u32 nth;
	__s32 value;
	__s32 err;
	__u32 len;
	__u8 bytes[DEK_MAX_RECORD_SIZE];
};

/*
 * The request log: every request on a /dev/dek_req descriptor. An entry's
 * bytes are the record as received when the module was loaded with
 * log_records=1; otherwise they are zero and only code, address and size
 * are kept.
 */
#define DEK_LOG_CAPACITY 128
struct dek_ctl_log_info {
	__u64 total;	/* requests since the log was last cleared */
	__u32 retained; /* the latest ones, at most DEK_LOG_CAPACITY */
	__u32 capacity;
};

struct dek_ctl_log_entry {
	__u32 index;	/* in: 0 for the oldest retained request */
	__u32 code;
	__u64 address;	/* the caller's argument */
	__u64 seq;	/* 0 for the first request after a clear */
	__u32 size;	/* bytes received: the record, 0 when none was read */
	__u32 reserved;
	__u8 bytes[DEK_MAX_RECORD_SIZE];
	__u32 reserved2;
};

#define DEK_CTL_RESET _IO(DEK_CTL_MAGIC, 0)
#define DEK_CTL_ADD_PERSONA _IOW(DEK_CTL_MAGIC, 1, struct dek_ctl_persona)
#define DEK_CTL_REMOVE_PERSONA _IOW(DEK_CTL_MAGIC, 2, __s32)
#define DEK_CTL_SET_LOCK _IOW(DEK_CTL_MAGIC, 3, struct dek_ctl_lock)
#define DEK_CTL_GET_KEK _IOWR(DEK_CTL_MAGIC, 4, struct dek_ctl_kek)
#define DEK_CTL_SET_PRESENT _IOW(DEK_CTL_MAGIC, 5, __u32)
#define DEK_CTL_OPEN_COUNT _IOR(DEK_CTL_MAGIC, 6, __u32)
#define DEK_CTL_SET_KEY_DUMP _IOW(DEK_CTL_MAGIC, 7, struct dek_ctl_key_dump)
#define DEK_CTL_INJECT _IOW(DEK_CTL_MAGIC, 8, struct dek_ctl_inject)
#define DEK_CTL_LOG_INFO _IOR(DEK_CTL_MAGIC, 9, struct dek_ctl_log_info)
#define DEK_CTL_LOG_ENTRY _IOWR(DEK_CTL_MAGIC, 10, struct dek_ctl_log_entry)
#define DEK_CTL_CLEAR_LOG _IO(DEK_CTL_MAGIC, 11)
/*
 * The next registration of /dev/dek_req fails with errno |value| (1 to
 * 511) instead of registering the device; 0 cancels.
 */
#define DEK_CTL_FAIL_REGISTRATION _IOW(DEK_CTL_MAGIC, 12, __s32)

#define DEK_CTL_PERSONA_SIZE 2136
#define DEK_CTL_KEK_SIZE 532
#define DEK_CTL_INJECT_SIZE 844
#define DEK_CTL_LOG_ENTRY_SIZE 856

#endif /* _UAPI_DEK_REQ_H */
