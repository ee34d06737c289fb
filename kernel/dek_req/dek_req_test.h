/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * The interface of the dek_req_test module, which tests load on top of
 * dek_req: the control requests of /dev/dek_ctl (root only) with which
 * they set the driver's state, inject answers and read the request log
 * (docs/driver.md). Not part of the driver's user-space interface: the
 * module that ships, dek_req, knows none of it.
 */
#ifndef DEK_REQ_TEST_H
#define DEK_REQ_TEST_H

#include <linux/const.h>
#include <linux/ioctl.h>
#include <linux/types.h>

#include "uapi/dek_req.h"

#define DEK_CTL_MAGIC 0xDE

/*
 * A persona. With DEK_PERSONA_PROVISIONED the driver takes sym and keks
 * (types 13 to 16 in that order) from the record; otherwise it makes them
 * itself and the record's keys are ignored.
 */
#define DEK_PERSONA_PROVISIONED _BITUL(0)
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
#define DEK_KIND_GET_KEK _BITUL(0)
#define DEK_KIND_ENCRYPT _BITUL(1)
#define DEK_KIND_DECRYPT _BITUL(2)
#define DEK_KIND_IS_KEK_AVAIL _BITUL(3)
#define DEK_KIND_OTHER _BITUL(4)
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
 * bytes are the record as received when the test module was loaded with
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

#endif /* DEK_REQ_TEST_H */
