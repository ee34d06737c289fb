/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Between the request device (dek_main.c) and the test control device
 * (dek_ctl.c): what the control requests change in the driver, and what
 * the request path asks of the control device's log and injections.
 */
#ifndef DEK_CTL_H
#define DEK_CTL_H

#include <linux/bits.h>
#include <linux/compiler.h>
#include <linux/types.h>

#include "uapi/dek_req.h"

/* ---------------------------------------------------------------------- */
/* dek_main.c: the driver's state, for the control requests. */

/* Adds a persona as |in| asks; 0, -EEXIST, -ENOSPC, -EINVAL or -ENOMEM. */
int dek_persona_add(const struct dek_ctl_persona *in);

/* Removes |userid|: 0 or -ENOENT. */
int dek_persona_remove(s32 userid);

/* Removes every persona, clearing their keys. */
void dek_persona_remove_all(void);

/* Locks or unlocks |userid|: 0 or -ENOENT. */
int dek_persona_set_lock(s32 userid, bool locked);

/* Copies |userid|'s KEK of |type|, locked or not: 0, -EINVAL or -ENOENT. */
int dek_persona_kek(s32 userid, s32 type, struct dek_kek *kek);

/*
 * Registers or removes /dev/dek_req; open descriptors keep working. 0 or
 * the errno of a failed registration (the device is then absent).
 */
int dek_req_set_present(bool present);

/* Open files of /dev/dek_req. */
u32 dek_req_open_count(void);

/*
 * Makes the key-dump file present with |len| bytes of |content| (at most
 * DEK_KEY_DUMP_MAXLEN), or absent. 0 or a negative errno (then absent).
 */
int dek_key_dump_set(bool present, const u8 *content, u32 len);

/*
 * Copies a record of |n| bytes back to the caller. When the copy faults
 * part-way, the record is cleared as far as the caller's memory takes
 * writes, so no part of an answer is left behind a failed request.
 * Returns 0 or -EFAULT.
 */
int dek_copy_out(void __user *to, const void *from, size_t n);

/* ---------------------------------------------------------------------- */
/* dek_ctl.c: the test control device, its request log and injections. */

/* Whether the module was loaded with test_control=1. */
extern bool dek_test_control;

/* What the pending injections make of one request (dek_ctl_take). */
struct dek_fired {
	u32 actions;		/* BIT(DEK_INJECT_*) of those that acted */
	s32 errno_value;
	s32 result;
	s32 answer_value;
	s32 answer_err;
	u32 answer_len;
	u8 *answer_bytes;	/* owned: dek_fired_release frees it */
	u32 wrap_type;
};

/* Allocates the request log (with test_control only). */
int dek_ctl_init(void);

/* Registers /dev/dek_ctl (with test_control only). */
int dek_ctl_register(void);

/* Removes /dev/dek_ctl again. */
void dek_ctl_deregister(void);

/* Clears and frees the log and the pending injections. */
void dek_ctl_free(void);

/*
 * Logs one request on /dev/dek_req (its record |rec|, |size| bytes, or
 * NULL and 0 when none was read) and takes the injections that act on it
 * into |fired|. Only with test_control.
 */
void dek_ctl_take(unsigned int code, unsigned long arg, const void *rec,
		  u32 size, struct dek_fired *fired);

/* Whether an injection in |fired| answers the request itself. */
static inline bool dek_ctl_answers(const struct dek_fired *fired)
{
	return fired->actions & (BIT(DEK_INJECT_ERRNO) |
				 BIT(DEK_INJECT_RESULT) |
				 BIT(DEK_INJECT_ANSWER));
}

/* The injected answer of a request whose record is |size| bytes. */
long dek_ctl_answer(const struct dek_fired *fired, void __user *uarg,
		    size_t size);

/* Clears |fired| and frees what it owns. */
void dek_fired_release(struct dek_fired *fired);

/*
 * The errno a pending registration failure makes the next registration of
 * /dev/dek_req fail with (negative, and then used up), or 0.
 */
int dek_ctl_registration_fault(void);

#endif /* DEK_CTL_H */
