// SPDX-License-Identifier: GPL-2.0
/*
 * The test control device /dev/dek_ctl (0600, CAP_SYS_ADMIN) of the dek_req
 * module, with the request log and the injected answers it reads and arms.
 * All of it exists only when the module is loaded with test_control=1;
 * without it the request path neither logs nor looks for injections.
 *
 * The log keeps code, size and address of the latest DEK_LOG_CAPACITY
 * requests, and their records too (plaintext DEKs among them) only with
 * log_records=1, for the tests that compare what the library sent.
 *
 * Locking: dek_log_lock guards the log, the pending injections and the
 * pending registration failure.
 */

#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/nospec.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "dek_ctl.h"

// Records requests made to the driver and changes the outcome of chosen ones, so that tests can
// see what was sent and force failures. Control ioctls arm one injection per action. For each
// request, dek_ctl_take logs it and moves the injections that fall due into a caller-owned
// dek_fired, dek_ctl_answer turns that into a return value and output bytes, and dek_fired_release
// frees it. The log is a ring that the control device reads back by index. dek_ctl_init must come
// before any call that logs, and dek_ctl_free after the last one.
bool dek_test_control;
module_param_named(test_control, dek_test_control, bool, 0444);
MODULE_PARM_DESC(test_control,
		 "Register /dev/dek_ctl with the request log and injections (tests only)");

// Read only by dek_ctl_init; afterwards a non-null dek_log_bytes is what tells the other functions
// that records are kept.
static bool dek_log_records;
module_param_named(log_records, dek_log_records, bool, 0444);
MODULE_PARM_DESC(log_records,
		 "With test_control, log each request's record, keys included (tests only)");

// These structs are copied whole between user space and the module, so a size that drifts from its
// constant must stop the build.
static_assert(sizeof(struct dek_ctl_persona) == DEK_CTL_PERSONA_SIZE);
static_assert(sizeof(struct dek_ctl_kek) == DEK_CTL_KEK_SIZE);
static_assert(sizeof(struct dek_ctl_inject) == DEK_CTL_INJECT_SIZE);
static_assert(sizeof(struct dek_ctl_log_entry) == DEK_CTL_LOG_ENTRY_SIZE);
static_assert(sizeof(struct dek_ctl_log_info) == 16);

/* Errno values an injection may carry; the kernel keeps 512 up. */
#define DEK_MAX_INJECTED_ERRNO 511

// The seq is the request's number since the last clear and does not wrap with the ring, so a
// reader can notice entries that were overwritten between two reads.
struct dek_log_slot {
	u32 code;
	u32 size;
	u64 address;
	u64 seq;
};

struct dek_injection {
	bool armed;
	u32 kinds;
	// Matching requests still to come, counting the one that fires: 1 fires on the next match.
	u32 countdown;
	s32 value;
	s32 err;
	u32 len;
	u8 *bytes; /* ANSWER's, kmalloc'ed */
};

// A spinlock, so nothing that may sleep can run under it: allocations and user copies are done
// before taking it or after dropping it.
static DEFINE_SPINLOCK(dek_log_lock);
static struct dek_log_slot *dek_log; /* DEK_LOG_CAPACITY slots */
static u8 (*dek_log_bytes)[DEK_MAX_RECORD_SIZE]; /* with log_records */
// Requests since the last clear; modulo DEK_LOG_CAPACITY it is also the slot the next request goes
// into.
static u64 dek_log_total;
// Indexed by action, so arming an action again replaces its pending injection.
static struct dek_injection dek_pending[DEK_INJECT_ACTIONS];
// A positive errno for the next registration, or 0 for none.
static int dek_registration_fault;

// Maps a request code to its bit in an injection's kinds mask. Unknown codes get a bit of their
// own, so they can be targeted too.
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
	// User space reads -4095 to -1 as an errno: -5 is refused here, while -4096 and 7 pass.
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
		// The pointer is taken and the entry cleared in one locked step, so a concurrent request
		// either gets the whole injection or finds it disarmed, never bytes about to be freed.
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
		// Ownership of the bytes passes to fired; dek_fired_release frees them.
		fired->answer_bytes = inj->bytes;
		inj->bytes = NULL;
		break;
	case DEK_INJECT_WRAP_TYPE:
		fired->wrap_type = (u32)inj->value;
		break;
	}
	// Disarms the entry, so an injection fires once.
	memset(inj, 0, sizeof(*inj));
}

// Logs first, so a request whose outcome is then replaced still appears in the log. The size must
// not exceed DEK_MAX_RECORD_SIZE, since the copy below has no check of its own. Several actions
// can fire on one request, and the caller must release fired afterwards.
void dek_ctl_take(unsigned int code, unsigned long arg, const void *rec,
		  u32 size, struct dek_fired *fired)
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
		// Clears what an older, longer record may have left in the reused slot.
		memset(dek_log_bytes[i], 0, sizeof(dek_log_bytes[i]));
		if (size)
			memcpy(dek_log_bytes[i], rec, size);
	}
	dek_log_total++;
	for (i = 0; i < DEK_INJECT_ACTIONS; i++) {
		struct dek_injection *inj = &dek_pending[i];

		if (!inj->armed || !(inj->kinds & kind))
			continue;
		// Only requests of a matching kind count down. With nth 3 the countdown goes 3, 2, 1, 0
		// and the third match fires.
		if (--inj->countdown > 0)
			continue;
		dek_fire_locked(i, inj, fired);
	}
	spin_unlock(&dek_log_lock);
}

long dek_ctl_answer(const struct dek_fired *fired, void __user *uarg,
		    size_t size)
{
	size_t n;
	long ret;

	// ERRNO wins over RESULT, and RESULT over ANSWER. The losers were disarmed when they fired and
	// are spent as well. WRAP_TYPE has no effect here.
	if (fired->actions & BIT(DEK_INJECT_ERRNO))
		return -fired->errno_value;
	if (fired->actions & BIT(DEK_INJECT_RESULT))
		return fired->result;
	// A value of -1 means fail with the given errno: value -1 with err 5 returns -5, while value 7
	// returns 7.
	ret = fired->answer_value == -1 ? -fired->answer_err :
					  fired->answer_value;
	// Never writes past the request's own record. The bytes are copied out even when the answer is
	// an error.
	n = min_t(size_t, fired->answer_len, size);
	if (n && dek_copy_out(uarg, fired->answer_bytes, n))
		ret = -EFAULT;
	return ret;
}

void dek_fired_release(struct dek_fired *fired)
{
	// The bytes are null unless an ANSWER with bytes fired, which kfree_sensitive accepts. The
	// wipe below resets the pointer, so a second release does nothing.
	kfree_sensitive(fired->answer_bytes);
	memzero_explicit(fired, sizeof(*fired));
}

int dek_ctl_registration_fault(void)
{
	int err;

	if (!dek_test_control)
		return 0;
	spin_lock(&dek_log_lock);
	err = dek_registration_fault;
	// One-shot: the registration after this one succeeds or fails on its own.
	dek_registration_fault = 0;
	spin_unlock(&dek_log_lock);
	return -err;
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
		err = dek_persona_add(in);
	kfree_sensitive(in);
	return err;
}

static int dek_ctl_set_lock(void __user *uarg)
{
	struct dek_ctl_lock in;

	if (copy_from_user(&in, uarg, sizeof(in)))
		return -EFAULT;
	return dek_persona_set_lock(in.userid, in.locked != 0);
}

static int dek_ctl_get_kek(void __user *uarg)
{
	struct dek_ctl_kek *k;
	int err;

	k = kzalloc(sizeof(*k), GFP_KERNEL);
	if (!k)
		return -ENOMEM;
	// The same struct carries the query in and the KEK out: userid and type come from the caller,
	// and the whole struct is copied back.
	err = copy_from_user(k, uarg, sizeof(*k)) ? -EFAULT : 0;
	if (!err)
		err = dek_persona_kek(k->userid, k->type, &k->kek);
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
	// An nth of 0 has to be refused because the unsigned countdown would wrap on its first
	// decrement instead of firing.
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
		// Copied before the lock is taken, because a GFP_KERNEL allocation may sleep.
		bytes = kmemdup(in->bytes, in->len, GFP_KERNEL);
		if (!bytes)
			err = -ENOMEM;
	}
	if (err)
		goto out;
	spin_lock(&dek_log_lock);
	// The action was range-checked above; the clamp keeps the index in bounds under speculative
	// execution too.
	slot = &dek_pending[array_index_nospec(in->action, DEK_INJECT_ACTIONS)];
	// Bytes of a replaced injection that has not fired; freed once the lock is dropped.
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
	return copy_to_user(uarg, &info, sizeof(info)) ? -EFAULT : 0;
}

// Index 0 is the oldest retained request. The index is read from the start of the buffer that the
// entry then overwrites. Indexes shift as new requests displace old ones, so seq is what
// identifies an entry.
static int dek_ctl_log_entry(void __user *uarg)
{
	struct dek_ctl_log_entry *e;
	const struct dek_log_slot *slot;
	u64 retained, first;
	u32 index, i;
	int err = 0;

	if (get_user(index, (u32 __user *)uarg))
		return -EFAULT;
	// Zeroed, so bytes beyond the logged size, or all of them without log_records, reach the
	// caller as zeros.
	e = kzalloc(sizeof(*e), GFP_KERNEL);
	if (!e)
		return -ENOMEM;
	spin_lock(&dek_log_lock);
	retained = min_t(u64, dek_log_total, DEK_LOG_CAPACITY);
	if (index >= retained) {
		err = -ENOENT;
	} else {
		// With a capacity of 8 and 10 requests logged, 8 are retained and first is 2, so index 0
		// reads slot 2 and index 7 reads slot 9 % 8 = 1.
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
	// Zero is accepted and cancels a pending failure.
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

	// Checked on every call, so holding an open descriptor is not enough without the capability.
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	switch (code) {
	case DEK_CTL_RESET:
		return dek_ctl_reset();
	case DEK_CTL_ADD_PERSONA:
		return dek_ctl_add_persona(uarg);
	case DEK_CTL_REMOVE_PERSONA:
		if (get_user(userid, (s32 __user *)uarg))
			return -EFAULT;
		return dek_persona_remove(userid);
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

// 32-bit callers reach the same handler with only the pointer converted, so the control structs
// need one layout for both word sizes.
static const struct file_operations dek_ctl_fops = {
	.owner = THIS_MODULE,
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

int dek_ctl_init(void)
{
	if (!dek_test_control)
		return 0;
	dek_log = kvcalloc(DEK_LOG_CAPACITY, sizeof(*dek_log), GFP_KERNEL);
	if (!dek_log)
		return -ENOMEM;
	if (dek_log_records) {
		dek_log_bytes = kvcalloc(DEK_LOG_CAPACITY,
					 sizeof(*dek_log_bytes), GFP_KERNEL);
		// Undoes the first allocation, so a failed init leaves nothing to free.
		if (!dek_log_bytes) {
			kvfree(dek_log);
			dek_log = NULL;
			return -ENOMEM;
		}
	}
	return 0;
}

// Call after dek_ctl_init: once the device is registered, its ioctls use the log without testing
// it for null.
int dek_ctl_register(void)
{
	return dek_test_control ? misc_register(&dek_ctl_dev) : 0;
}

void dek_ctl_deregister(void)
{
	if (dek_test_control)
		misc_deregister(&dek_ctl_dev);
}

// Call after dek_ctl_deregister and once no request can reach dek_ctl_take, since both paths use
// these buffers.
void dek_ctl_free(void)
{
	if (!dek_test_control)
		return;
	dek_clear_injections();
	if (dek_log_bytes) {
		// kvfree does not wipe, and the records may hold plaintext keys.
		memzero_explicit(dek_log_bytes,
				 sizeof(*dek_log_bytes) * DEK_LOG_CAPACITY);
		kvfree(dek_log_bytes);
		dek_log_bytes = NULL;
	}
	kvfree(dek_log);
	dek_log = NULL;
}
