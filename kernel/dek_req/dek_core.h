/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Inside the dek_req module: the persona store (dek_main.c) that the
 * request device and the provisioning device (dek_persona.c) share, and
 * the interface the module exports, in the DEK_REQ_TEST symbol namespace,
 * to the test module dek_req_test (dek_test.c) that tests load on top of
 * it. The module itself keeps no record of a request and hands out no
 * private KEK of a locked persona: what tests need of that kind lives in
 * dek_req_test.
 */
#ifndef DEK_CORE_H
#define DEK_CORE_H

#include <linux/types.h>

#include "uapi/dek_req.h"

struct module;

/* Most bytes of the key-dump attribute's value. */
#define DEK_DUMP_MAXLEN 64

/* ---------------------------------------------------------------------- */
/* The persona store (dek_main.c). */

/*
 * Adds |userid|, unlocked, with the symmetric key |sym| (DEK_SYM_KEY_LEN
 * bytes) and the KEK records |keks| (types 13 to 16 in that order).
 * 0, -EEXIST, -ENOSPC, -EINVAL or -ENOMEM.
 */
int dek_persona_add(s32 userid, const u8 *sym,
		    const struct dek_kek keks[DEK_KEK_TYPES]);

/* Removes |userid| and clears its keys: 0 or -ENOENT. */
int dek_persona_remove(s32 userid);

/* Removes every persona, clearing their keys. */
void dek_persona_remove_all(void);

/*
 * Locks |userid|: clears its symmetric key and private KEKs (a locked
 * persona stays locked). 0 or -ENOENT.
 */
int dek_persona_lock(s32 userid);

/*
 * Unlocks |userid| with the keys of |sym| and |keks| (as for
 * dek_persona_add; the public KEKs must be the persona's). 0, -ENOENT,
 * -EALREADY (not locked), -EINVAL or -ENOMEM.
 */
int dek_persona_unlock(s32 userid, const u8 *sym,
		       const struct dek_kek keks[DEK_KEK_TYPES]);

/* Whether the module's load has completed (its devices may be opened). */
bool dek_loaded(void);

/* The provisioning device /dev/dek_persona (dek_persona.c). */
int dek_persona_dev_register(void);
void dek_persona_dev_deregister(void);

/*
 * Copies a record of |n| bytes back to the caller. When the copy faults
 * part-way, the record is cleared as far as the caller's memory takes
 * writes, so no part of an answer is left behind a failed request.
 * Returns 0 or -EFAULT.
 */
int dek_copy_out(void __user *to, const void *from, size_t n);

/* ---------------------------------------------------------------------- */
/* Exported to dek_req_test only (namespace DEK_REQ_TEST). */

/* What a test hook changes in the driver's own answer to a request. */
struct dek_req_tweaks {
	bool skip_avail;	/* DEK_IS_KEK_AVAIL succeeds, record unwritten */
	bool set_wrap_type;	/* DEK_ENCRYPT_DEK writes wrap_type as type */
	u32 wrap_type;
};

struct dek_req_hooks {
	/*
	 * Sees every request on /dev/dek_req: its code, argument and record
	 * (|rec| of |size| bytes, or NULL and 0 when none was read). Returns
	 * true when it answered the request itself (result in |ret|);
	 * otherwise it may fill |tweaks|.
	 */
	bool (*request)(unsigned int code, unsigned long arg, const void *rec,
			u32 size, size_t record_size, long *ret,
			struct dek_req_tweaks *tweaks);
	/*
	 * The errno (negative) the next registration of /dev/dek_req fails
	 * with, or 0.
	 */
	int (*registration_fault)(void);
};

/* Installs |hooks|, or removes them (NULL): 0 or -EBUSY. */
int dek_req_set_hooks(const struct dek_req_hooks *hooks);

/*
 * Registers or removes /dev/dek_req; open descriptors keep working. 0 or
 * the errno of a failed registration (the device is then absent).
 */
int dek_req_set_present(bool present);

/* Open files of /dev/dek_req. */
u32 dek_req_open_count(void);

/*
 * Makes the key-dump attribute present with |len| bytes of |content| (at
 * most DEK_DUMP_MAXLEN), or absent. 0 or a negative errno (then absent).
 */
int dek_key_dump_set(bool present, const u8 *content, u32 len);

/* The key-dump attribute back as after loading ("0\n", present). */
int dek_key_dump_restore(void);

#endif /* DEK_CORE_H */
