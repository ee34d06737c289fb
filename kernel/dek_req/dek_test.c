// SPDX-License-Identifier: GPL-2.0
/*
 * dek_req_test: the test module that tests load on top of dek_req. It
 * registers the control device /dev/dek_ctl (0600; opening it takes
 * CAP_SYS_ADMIN) and, through the hooks dek_req exports to it (namespace
 * DEK_REQ_TEST), sees every request on /dev/dek_req: it keeps the request
 * log and the injected answers the control device reads and arms.
 *
 * The log keeps code, size and address of the latest DEK_LOG_CAPACITY
 * requests, and their records too (plaintext DEKs among them) only with
 * log_records=1, for the tests that compare what the library sent.
 *
 * Personas made here keep a copy of their keys in this module, as the
 * system keeps them to unlock: a test unlocks such a persona with that
 * copy and reads any of its KEKs, locked or not. None of this is in
 * dek_req, which clears a locked persona's secrets.
 *
 * fail_load=ERRNO makes the load fail with that errno once everything is
 * registered, a tenth of a second later (time for a test's process to try
 * to open the control device), for the test that a failed load leaves no
 * open descriptor and no persona behind.
 *
 * Locking: dek_log_lock guards the log, the pending injections and the
 * pending registration failure; dek_kept_mutex guards the kept keys.
 */

#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/capability.h>
#include <linux/delay.h>
#include <linux/fs.h>
#include <linux/list.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mutex.h>
#include <linux/nospec.h>
#include <linux/random.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "dek_core.h"
#include "dek_keys.h"
#include "dek_req_test.h"

MODULE_IMPORT_NS(DEK_REQ_TEST);

static bool dek_log_records;
module_param_named(log_records, dek_log_records, bool, 0444);
MODULE_PARM_DESC(log_records,
		 "Log each request's record, keys included");

static int dek_fail_load;
module_param_named(fail_load, dek_fail_load, int, 0444);
MODULE_PARM_DESC(fail_load,
		 "Fail the load with this errno once everything is registered");

static_assert(DEK_KEY_DUMP_MAXLEN == DEK_DUMP_MAXLEN);
static_assert(sizeof(struct dek_ctl_persona) == DEK_CTL_PERSONA_SIZE);
static_assert(sizeof(struct dek_ctl_kek) == DEK_CTL_KEK_SIZE);
static_assert(sizeof(struct dek_ctl_inject) == DEK_CTL_INJECT_SIZE);
static_assert(sizeof(struct dek_ctl_log_entry) == DEK_CTL_LOG_ENTRY_SIZE);
static_assert(sizeof(struct dek_ctl_log_info) == 16);

/* Errno values an injection may carry; the kernel keeps 512 up. */
#define DEK_MAX_INJECTED_ERRNO 511

struct dek_log_slot {
	u32 code;
	u32 size;
	u64 address;
	u64 seq;
};

struct dek_injection {
	bool armed;
	u32 kinds;
	u32 countdown;
	s32 value;
	s32 err;
	u32 len;
	u8 *bytes; /* ANSWER's, kmalloc'ed */
};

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

/* A persona made here, with its keys kept to unlock it again. */
struct dek_kept {
	struct list_head node;
	s32 userid;
	u8 sym[DEK_SYM_KEY_LEN];
	struct dek_kek keks[DEK_KEK_TYPES];
};

static DEFINE_MUTEX(dek_kept_mutex);
static LIST_HEAD(dek_kept);

/* Set once the load has completed; until then /dev/dek_ctl does not open. */
static bool dek_ctl_ready;

static DEFINE_SPINLOCK(dek_log_lock);
static struct dek_log_slot *dek_log; /* DEK_LOG_CAPACITY slots */
static u8 (*dek_log_bytes)[DEK_MAX_RECORD_SIZE]; /* with log_records */
static u64 dek_log_total;
static struct dek_injection dek_pending[DEK_INJECT_ACTIONS];
static int dek_registration_fault;

static u32 dek_kind(unsigned int code)
{
	switch (code) {
	case DEK_GET_KEK:
		return DEK_KIND_GET_KEK;
	case DEK_ENCRYPT_DEK:
		return DEK_KIND_ENCRYPT;
	case DEK_DECRYPT_DEK:
		return DEK_KIND_DECRYPT;
	case DEK_IS_KEK_AVAIL:
		return DEK_KIND_IS_KEK_AVAIL;
	default:
		return DEK_KIND_OTHER;
	}
}

static bool dek_injectable_errno(s32 value)
{
	return value >= 1 && value <= DEK_MAX_INJECTED_ERRNO;
}

/*
 * A result an injection may have the ioctl return: 0, or one that user
 * space does not take for an errno.
 */
static bool dek_plain_result(s32 value)
{
	return value >= 0 || value < -4095;
}

/* Clears every log slot and the count. Caller holds dek_log_lock. */
static void dek_clear_log_locked(void)
{
	memzero_explicit(dek_log, sizeof(*dek_log) * DEK_LOG_CAPACITY);
	if (dek_log_bytes)
		memzero_explicit(dek_log_bytes,
				 sizeof(*dek_log_bytes) * DEK_LOG_CAPACITY);
	dek_log_total = 0;
}

/* Drops every pending injection; frees their bytes outside the lock. */
static void dek_clear_injections(void)
{
	u8 *bytes[DEK_INJECT_ACTIONS];
	int i;

	spin_lock(&dek_log_lock);
	for (i = 0; i < DEK_INJECT_ACTIONS; i++) {
		bytes[i] = dek_pending[i].bytes;
		memset(&dek_pending[i], 0, sizeof(dek_pending[i]));
	}
	spin_unlock(&dek_log_lock);
	for (i = 0; i < DEK_INJECT_ACTIONS; i++)
		kfree_sensitive(bytes[i]);
}

/* Moves the injection of |action| into |fired|. Caller holds the lock. */
static void dek_fire_locked(unsigned int action, struct dek_injection *inj,
			    struct dek_fired *fired)
{
	fired->actions |= BIT(action);
	switch (action) {
	case DEK_INJECT_ERRNO:
		fired->errno_value = inj->value;
		break;
	case DEK_INJECT_RESULT:
		fired->result = inj->value;
		break;
	case DEK_INJECT_ANSWER:
		fired->answer_value = inj->value;
		fired->answer_err = inj->err;
		fired->answer_len = inj->len;
		fired->answer_bytes = inj->bytes;
		inj->bytes = NULL;
		break;
	case DEK_INJECT_WRAP_TYPE:
		fired->wrap_type = (u32)inj->value;
		break;
	}
	memset(inj, 0, sizeof(*inj));
}

static void dek_ctl_take(unsigned int code, unsigned long arg,
			 const void *rec, u32 size, struct dek_fired *fired)
{
	const u32 kind = dek_kind(code);
	struct dek_log_slot *slot;
	unsigned int i;

	memset(fired, 0, sizeof(*fired));
	spin_lock(&dek_log_lock);
	i = dek_log_total % DEK_LOG_CAPACITY;
	slot = &dek_log[i];
	slot->code = code;
	slot->size = size;
	slot->address = (u64)arg;
	slot->seq = dek_log_total;
	if (dek_log_bytes) {
		memset(dek_log_bytes[i], 0, sizeof(dek_log_bytes[i]));
		if (size)
			memcpy(dek_log_bytes[i], rec, size);
	}
	dek_log_total++;
	for (i = 0; i < DEK_INJECT_ACTIONS; i++) {
		struct dek_injection *inj = &dek_pending[i];

		if (!inj->armed || !(inj->kinds & kind))
			continue;
		if (--inj->countdown > 0)
			continue;
		dek_fire_locked(i, inj, fired);
	}
	spin_unlock(&dek_log_lock);
}

static long dek_ctl_answer(const struct dek_fired *fired,
			   void __user *uarg, size_t size)
{
	size_t n;
	long ret;

	if (fired->actions & BIT(DEK_INJECT_ERRNO))
		return -fired->errno_value;
	if (fired->actions & BIT(DEK_INJECT_RESULT))
		return fired->result;
	ret = fired->answer_value == -1 ? -fired->answer_err :
					  fired->answer_value;
	n = min_t(size_t, fired->answer_len, size);
	if (n && dek_copy_out(uarg, fired->answer_bytes, n))
		ret = -EFAULT;
	return ret;
}

static void dek_fired_release(struct dek_fired *fired)
{
	kfree_sensitive(fired->answer_bytes);
	memzero_explicit(fired, sizeof(*fired));
}

/* Whether an injection in |fired| answers the request itself. */
static bool dek_ctl_answers(const struct dek_fired *fired)
{
	return fired->actions & (BIT(DEK_INJECT_ERRNO) |
				 BIT(DEK_INJECT_RESULT) |
				 BIT(DEK_INJECT_ANSWER));
}

static bool dek_test_request(unsigned int code, unsigned long arg,
			     const void *rec, u32 size, size_t record_size,
			     long *ret, struct dek_req_tweaks *tweaks)
{
	struct dek_fired fired;
	bool answered;

	dek_ctl_take(code, arg, rec, size, &fired);
	answered = dek_ctl_answers(&fired);
	if (answered)
		*ret = dek_ctl_answer(&fired, (void __user *)arg, record_size);
	tweaks->skip_avail = fired.actions & BIT(DEK_INJECT_SKIP_AVAIL);
	tweaks->set_wrap_type = fired.actions & BIT(DEK_INJECT_WRAP_TYPE);
	tweaks->wrap_type = fired.wrap_type;
	dek_fired_release(&fired);
	return answered;
}

static int dek_test_registration_fault(void)
{
	int err;

	spin_lock(&dek_log_lock);
	err = dek_registration_fault;
	dek_registration_fault = 0;
	spin_unlock(&dek_log_lock);
	return -err;
}

static const struct dek_req_hooks dek_test_hooks = {
	.request = dek_test_request,
	.registration_fault = dek_test_registration_fault,
};

/* ---------------------------------------------------------------------- */
/* Personas made here and their kept keys. */

static struct dek_kept *dek_kept_find(s32 userid)
{
	struct dek_kept *k;

	list_for_each_entry(k, &dek_kept, node)
		if (k->userid == userid)
			return k;
	return NULL;
}

/* Forgets the kept keys of |userid|. Caller holds dek_kept_mutex. */
static void dek_kept_drop_locked(s32 userid)
{
	struct dek_kept *k = dek_kept_find(userid);

	if (k) {
		list_del(&k->node);
		kfree_sensitive(k);
	}
}

/* Forgets every kept key; with |remove|, removes those personas too. */
static void dek_kept_drop_all(bool remove)
{
	struct dek_kept *k, *next;

	mutex_lock(&dek_kept_mutex);
	list_for_each_entry_safe(k, next, &dek_kept, node) {
		if (remove)
			dek_persona_remove(k->userid);
		list_del(&k->node);
		kfree_sensitive(k);
	}
	mutex_unlock(&dek_kept_mutex);
}

/*
 * Adds a persona as |in| asks, keys of dek_req's making or the record's,
 * and keeps its keys. 0, -EEXIST, -ENOSPC, -EINVAL or -ENOMEM.
 */
static int dek_test_add(const struct dek_ctl_persona *in)
{
	struct dek_kept *k;
	int err = 0;

	if (in->flags & ~DEK_PERSONA_PROVISIONED)
		return -EINVAL;
	k = kzalloc(sizeof(*k), GFP_KERNEL);
	if (!k)
		return -ENOMEM;
	k->userid = in->userid;
	if (in->flags & DEK_PERSONA_PROVISIONED) {
		memcpy(k->sym, in->sym, sizeof(k->sym));
		memcpy(k->keks, in->keks, sizeof(k->keks));
	} else {
		/* Slow (a 2048-bit exponentiation): no lock held. */
		err = get_random_bytes_wait(k->sym, sizeof(k->sym));
		if (!err)
			err = dek_make_keks(k->keks);
	}
	mutex_lock(&dek_kept_mutex);
	if (!err)
		err = dek_persona_add(k->userid, k->sym, k->keks);
	if (!err) {
		dek_kept_drop_locked(k->userid);
		list_add_tail(&k->node, &dek_kept);
		k = NULL;
	}
	mutex_unlock(&dek_kept_mutex);
	kfree_sensitive(k);
	return err;
}

static int dek_test_remove(s32 userid)
{
	int err;

	mutex_lock(&dek_kept_mutex);
	err = dek_persona_remove(userid);
	dek_kept_drop_locked(userid);
	mutex_unlock(&dek_kept_mutex);
	return err;
}

/* Unlocking needs the kept keys; an unlocked persona stays as it is. */
static int dek_test_set_lock(s32 userid, bool locked)
{
	const struct dek_kept *k;
	int err;

	if (locked)
		return dek_persona_lock(userid);
	mutex_lock(&dek_kept_mutex);
	k = dek_kept_find(userid);
	err = k ? dek_persona_unlock(userid, k->sym, k->keks) : -ENOENT;
	mutex_unlock(&dek_kept_mutex);
	return err == -EALREADY ? 0 : err;
}

/* A kept KEK of |type|, locked or not: 0, -EINVAL or -ENOENT. */
static int dek_test_kek(s32 userid, s32 type, struct dek_kek *kek)
{
	const struct dek_kept *k;
	int err = 0;

	if (type < DEK_KEK_TYPE_FIRST ||
	    type >= DEK_KEK_TYPE_FIRST + DEK_KEK_TYPES)
		return -EINVAL;
	mutex_lock(&dek_kept_mutex);
	k = dek_kept_find(userid);
	if (k)
		*kek = k->keks[array_index_nospec((u32)(type -
							DEK_KEK_TYPE_FIRST),
						  DEK_KEK_TYPES)];
	else
		err = -ENOENT;
	mutex_unlock(&dek_kept_mutex);
	return err;
}

/* ---------------------------------------------------------------------- */
/* Control requests. */

static int dek_ctl_add_persona(void __user *uarg)
{
	struct dek_ctl_persona *in;
	int err;

	in = kzalloc(sizeof(*in), GFP_KERNEL);
	if (!in)
		return -ENOMEM;
	err = copy_from_user(in, uarg, sizeof(*in)) ? -EFAULT : 0;
	if (!err)
		err = dek_test_add(in);
	kfree_sensitive(in);
	return err;
}

static int dek_ctl_set_lock(void __user *uarg)
{
	struct dek_ctl_lock in;

	if (copy_from_user(&in, uarg, sizeof(in)))
		return -EFAULT;
	return dek_test_set_lock(in.userid, in.locked != 0);
}

static int dek_ctl_get_kek(void __user *uarg)
{
	struct dek_ctl_kek *k;
	int err;

	k = kzalloc(sizeof(*k), GFP_KERNEL);
	if (!k)
		return -ENOMEM;
	err = copy_from_user(k, uarg, sizeof(*k)) ? -EFAULT : 0;
	if (!err)
		err = dek_test_kek(k->userid, k->type, &k->kek);
	if (!err)
		err = dek_copy_out(uarg, k, sizeof(*k));
	kfree_sensitive(k);
	return err;
}

static int dek_ctl_set_key_dump(void __user *uarg)
{
	struct dek_ctl_key_dump in;

	if (copy_from_user(&in, uarg, sizeof(in)))
		return -EFAULT;
	if (in.len > DEK_KEY_DUMP_MAXLEN)
		return -EINVAL;
	return dek_key_dump_set(in.present != 0, in.content,
				in.present ? in.len : 0);
}

static int dek_check_injection(const struct dek_ctl_inject *in)
{
	if (in->action >= DEK_INJECT_ACTIONS || in->nth == 0 ||
	    !(in->kinds & DEK_KIND_ANY) || (in->kinds & ~DEK_KIND_ANY) ||
	    in->len > DEK_MAX_RECORD_SIZE)
		return -EINVAL;
	switch (in->action) {
	case DEK_INJECT_ERRNO:
		return dek_injectable_errno(in->value) ? 0 : -EINVAL;
	case DEK_INJECT_RESULT:
		return in->value && dek_plain_result(in->value) ? 0 : -EINVAL;
	case DEK_INJECT_ANSWER:
		if (in->value == -1)
			return dek_injectable_errno(in->err) ? 0 : -EINVAL;
		return dek_plain_result(in->value) ? 0 : -EINVAL;
	default:
		return 0;
	}
}

static int dek_ctl_inject(void __user *uarg)
{
	struct dek_ctl_inject *in;
	struct dek_injection *slot;
	u8 *bytes = NULL, *old;
	int err;

	in = kzalloc(sizeof(*in), GFP_KERNEL);
	if (!in)
		return -ENOMEM;
	err = copy_from_user(in, uarg, sizeof(*in)) ? -EFAULT : 0;
	if (!err)
		err = dek_check_injection(in);
	if (!err && in->action == DEK_INJECT_ANSWER && in->len) {
		bytes = kmemdup(in->bytes, in->len, GFP_KERNEL);
		if (!bytes)
			err = -ENOMEM;
	}
	if (err)
		goto out;
	spin_lock(&dek_log_lock);
	slot = &dek_pending[array_index_nospec(in->action, DEK_INJECT_ACTIONS)];
	old = slot->bytes;
	slot->armed = true;
	slot->kinds = in->kinds;
	slot->countdown = in->nth;
	slot->value = in->value;
	slot->err = in->err;
	slot->len = bytes ? in->len : 0;
	slot->bytes = bytes;
	spin_unlock(&dek_log_lock);
	kfree_sensitive(old);
out:
	kfree_sensitive(in);
	return err;
}

static int dek_ctl_log_info(void __user *uarg)
{
	struct dek_ctl_log_info info = { .capacity = DEK_LOG_CAPACITY };

	spin_lock(&dek_log_lock);
	info.total = dek_log_total;
	info.retained = min_t(u64, dek_log_total, DEK_LOG_CAPACITY);
	spin_unlock(&dek_log_lock);
	return dek_copy_out(uarg, &info, sizeof(info));
}

static int dek_ctl_log_entry(void __user *uarg)
{
	struct dek_ctl_log_entry *e;
	const struct dek_log_slot *slot;
	u64 retained, first;
	u32 index, i;
	int err = 0;

	if (get_user(index, (u32 __user *)uarg))
		return -EFAULT;
	e = kzalloc(sizeof(*e), GFP_KERNEL);
	if (!e)
		return -ENOMEM;
	spin_lock(&dek_log_lock);
	retained = min_t(u64, dek_log_total, DEK_LOG_CAPACITY);
	if (index >= retained) {
		err = -ENOENT;
	} else {
		first = dek_log_total - retained;
		i = (first + index) % DEK_LOG_CAPACITY;
		slot = &dek_log[i];
		e->index = index;
		e->code = slot->code;
		e->address = slot->address;
		e->seq = slot->seq;
		e->size = slot->size;
		if (dek_log_bytes)
			memcpy(e->bytes, dek_log_bytes[i], slot->size);
	}
	spin_unlock(&dek_log_lock);
	if (!err)
		err = dek_copy_out(uarg, e, sizeof(*e));
	kfree_sensitive(e);
	return err;
}

static int dek_ctl_fail_registration(void __user *uarg)
{
	s32 value;

	if (get_user(value, (s32 __user *)uarg))
		return -EFAULT;
	if (value && !dek_injectable_errno(value))
		return -EINVAL;
	spin_lock(&dek_log_lock);
	dek_registration_fault = value;
	spin_unlock(&dek_log_lock);
	return 0;
}

/*
 * Back to the state after loading, without the key-dump file; a device
 * that cannot be registered again is reported.
 */
static int dek_ctl_reset(void)
{
	int err;

	dek_kept_drop_all(false);
	dek_persona_remove_all();
	spin_lock(&dek_log_lock);
	dek_clear_log_locked();
	spin_unlock(&dek_log_lock);
	dek_clear_injections();
	err = dek_key_dump_set(false, NULL, 0);
	if (!err)
		err = dek_req_set_present(true);
	return err;
}

static long dek_ctl_ioctl(struct file *file, unsigned int code,
			  unsigned long arg)
{
	void __user *uarg = (void __user *)arg;
	u32 value;
	s32 userid;

	switch (code) {
	case DEK_CTL_RESET:
		return dek_ctl_reset();
	case DEK_CTL_ADD_PERSONA:
		return dek_ctl_add_persona(uarg);
	case DEK_CTL_REMOVE_PERSONA:
		if (get_user(userid, (s32 __user *)uarg))
			return -EFAULT;
		return dek_test_remove(userid);
	case DEK_CTL_SET_LOCK:
		return dek_ctl_set_lock(uarg);
	case DEK_CTL_GET_KEK:
		return dek_ctl_get_kek(uarg);
	case DEK_CTL_SET_PRESENT:
		if (get_user(value, (u32 __user *)uarg))
			return -EFAULT;
		return dek_req_set_present(value != 0);
	case DEK_CTL_OPEN_COUNT:
		return put_user(dek_req_open_count(), (u32 __user *)uarg);
	case DEK_CTL_SET_KEY_DUMP:
		return dek_ctl_set_key_dump(uarg);
	case DEK_CTL_INJECT:
		return dek_ctl_inject(uarg);
	case DEK_CTL_LOG_INFO:
		return dek_ctl_log_info(uarg);
	case DEK_CTL_LOG_ENTRY:
		return dek_ctl_log_entry(uarg);
	case DEK_CTL_CLEAR_LOG:
		spin_lock(&dek_log_lock);
		dek_clear_log_locked();
		spin_unlock(&dek_log_lock);
		return 0;
	case DEK_CTL_FAIL_REGISTRATION:
		return dek_ctl_fail_registration(uarg);
	default:
		return -ENOTTY;
	}
}

/* The capability is checked once, at open, as for /dev/dek_persona. */
static int dek_ctl_open(struct inode *inode, struct file *file)
{
	/* Pairs with the release at the end of dek_test_init. */
	if (!smp_load_acquire(&dek_ctl_ready))
		return -ENODEV;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

static const struct file_operations dek_ctl_fops = {
	.owner = THIS_MODULE,
	.open = dek_ctl_open,
	.unlocked_ioctl = dek_ctl_ioctl,
	.compat_ioctl = compat_ptr_ioctl,
	.llseek = noop_llseek,
};

static struct miscdevice dek_ctl_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "dek_ctl",
	.fops = &dek_ctl_fops,
	.mode = 0600,
};

/* ---------------------------------------------------------------------- */

/* Clears and frees the log and the pending injections. */
static void dek_ctl_free(void)
{
	dek_clear_injections();
	if (dek_log_bytes) {
		memzero_explicit(dek_log_bytes,
				 sizeof(*dek_log_bytes) * DEK_LOG_CAPACITY);
		kvfree(dek_log_bytes);
		dek_log_bytes = NULL;
	}
	kvfree(dek_log);
	dek_log = NULL;
}

/*
 * dek_req, as the tests left it, back to its state without this module:
 * its device present, the key-dump attribute reading "0", no persona made
 * here.
 */
static void dek_test_restore(void)
{
	dek_kept_drop_all(true);
	if (dek_req_set_present(true))
		pr_warn("/dev/dek_req could not be registered again\n");
	if (dek_key_dump_restore())
		pr_warn("the key-dump attribute could not be restored\n");
}

/*
 * The log first, then the hooks, the control device last: it does not
 * open before the load has completed, so a failed load leaves no open
 * descriptor behind, and whatever was made is undone.
 */
static int __init dek_test_init(void)
{
	int err;

	if (dek_fail_load < 0 || dek_fail_load > DEK_MAX_INJECTED_ERRNO)
		return -EINVAL;
	dek_log = kvcalloc(DEK_LOG_CAPACITY, sizeof(*dek_log), GFP_KERNEL);
	if (!dek_log)
		return -ENOMEM;
	if (dek_log_records) {
		dek_log_bytes = kvcalloc(DEK_LOG_CAPACITY,
					 sizeof(*dek_log_bytes), GFP_KERNEL);
		err = -ENOMEM;
		if (!dek_log_bytes)
			goto fail;
	}
	err = dek_req_set_hooks(&dek_test_hooks);
	if (err)
		goto fail;
	err = misc_register(&dek_ctl_dev);
	if (err)
		goto fail_hooks;
	err = -dek_fail_load;
	if (err) {
		msleep(100);
		goto fail_ctl;
	}
	/* Everything is in place before the device opens. */
	smp_store_release(&dek_ctl_ready, true);
	pr_info("loaded\n");
	return 0;

fail_ctl:
	misc_deregister(&dek_ctl_dev);
fail_hooks:
	dek_req_set_hooks(NULL);
fail:
	dek_test_restore();
	dek_ctl_free();
	return err;
}

static void __exit dek_test_exit(void)
{
	misc_deregister(&dek_ctl_dev);
	dek_req_set_hooks(NULL);
	dek_test_restore();
	dek_ctl_free();
	pr_info("unloaded\n");
}

module_init(dek_test_init);
module_exit(dek_test_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test control of the dek_req driver (tests only)");
