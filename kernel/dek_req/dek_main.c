// SPDX-License-Identifier: GPL-2.0
/*
 * dek_req: the key driver behind /dev/dek_req, as docs/driver.md describes
 * it. Personas (users) each have a 256-bit symmetric key, under which the
 * driver wraps and unwraps data encryption keys, and four key-encryption
 * keys (DH group 14 and P-256 pairs) that it hands out. A locked persona's
 * symmetric key and private KEKs are unavailable.
 *
 * Devices:
 * - /dev/dek_req (0600): the four requests;
 * - /dev/dek_ctl (0600, CAP_SYS_ADMIN): the control requests tests use to
 *   create personas, lock them, inject failures and read the request log;
 * - dek_log, whose attribute /sys/class/misc/dek_log/key_dump is the
 *   key-dump switch.
 *
 * Locking: dek_personas_sem guards the persona list (requests read it,
 * control requests change it); dek_log_lock guards the request log and the
 * pending injections; dek_ctl_mutex serialises the control requests that
 * register devices or files; dek_dump_lock guards the key-dump content.
 * An open descriptor holds a reference on the module, so the module cannot
 * be unloaded while one is open.
 */

#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <crypto/aead.h>
#include <linux/atomic.h>
#include <linux/capability.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/list.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>
#include <asm/unaligned.h>

#include "dek_keys.h"
#include "uapi/dek_req.h"

#define DEK_MAX_PERSONAS 64
#define DEK_AAD_LEN 8

static_assert(sizeof(struct dek_key) == 408);
static_assert(sizeof(struct dek_kek) == 524);
static_assert(sizeof(struct dek_arg_get_kek) == DEK_GET_KEK_RECORD_SIZE);
static_assert(sizeof(struct dek_arg_crypt_dek) == DEK_CRYPT_DEK_RECORD_SIZE);
static_assert(sizeof(struct dek_arg_is_kek_avail) ==
	      DEK_IS_KEK_AVAIL_RECORD_SIZE);
static_assert(offsetof(struct dek_arg_crypt_dek, edek) == 412);
static_assert(sizeof(struct dek_ctl_persona) == DEK_CTL_PERSONA_SIZE);
static_assert(sizeof(struct dek_ctl_kek) == DEK_CTL_KEK_SIZE);
static_assert(sizeof(struct dek_ctl_inject) == DEK_CTL_INJECT_SIZE);
static_assert(sizeof(struct dek_ctl_log_entry) == DEK_CTL_LOG_ENTRY_SIZE);
static_assert(sizeof(struct dek_ctl_log_info) == 16);

struct dek_persona {
	struct list_head node;
	s32 userid;
	bool locked;
	u8 sym[DEK_SYM_KEY_LEN];
	struct dek_kek keks[DEK_KEK_TYPES];
	struct crypto_aead *aead; /* keyed with sym */
};

static LIST_HEAD(dek_personas);
static unsigned int dek_persona_count;
static DECLARE_RWSEM(dek_personas_sem);

/* ---------------------------------------------------------------------- */
/* The request log and the pending injections. */

struct dek_log_slot {
	u32 code;
	u32 size;
	u64 address;
	u64 seq;
	u8 bytes[DEK_MAX_RECORD_SIZE];
};

struct dek_injection {
	bool armed;
	u32 kinds;
	u32 countdown;
	s32 value;
	s32 err;
	u32 len;
	u8 bytes[DEK_MAX_RECORD_SIZE];
};

static DEFINE_SPINLOCK(dek_log_lock);
static struct dek_log_slot *dek_log; /* DEK_LOG_CAPACITY slots */
static u64 dek_log_total;
static struct dek_injection dek_pending[DEK_INJECT_ACTIONS];

static atomic_t dek_open_files = ATOMIC_INIT(0);

/* Serialises device and file (un)registration by control requests. */
static DEFINE_MUTEX(dek_ctl_mutex);
static bool dek_req_registered;
static bool dek_key_dump_present;

static DEFINE_MUTEX(dek_dump_lock);
static u8 dek_dump_content[DEK_KEY_DUMP_MAXLEN];
static u32 dek_dump_len;

static struct dek_persona *dek_find(s32 userid)
{
	struct dek_persona *p;

	list_for_each_entry(p, &dek_personas, node)
		if (p->userid == userid)
			return p;
	return NULL;
}

static void dek_free_persona(struct dek_persona *p)
{
	if (!p)
		return;
	if (!IS_ERR_OR_NULL(p->aead))
		crypto_free_aead(p->aead);
	memzero_explicit(p, sizeof(*p));
	kfree(p);
}

/* Size of the record of |code|, 0 for an unknown code. */
static size_t dek_record_size(unsigned int code)
{
	switch (code) {
	case DEK_GET_KEK:
		return DEK_GET_KEK_RECORD_SIZE;
	case DEK_ENCRYPT_DEK:
	case DEK_DECRYPT_DEK:
		return DEK_CRYPT_DEK_RECORD_SIZE;
	case DEK_IS_KEK_AVAIL:
		return DEK_IS_KEK_AVAIL_RECORD_SIZE;
	default:
		return 0;
	}
}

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

/* Clears every log slot and the count. Caller holds dek_log_lock. */
static void dek_clear_log_locked(void)
{
	memzero_explicit(dek_log, sizeof(*dek_log) * DEK_LOG_CAPACITY);
	dek_log_total = 0;
}

static void dek_clear_injections_locked(void)
{
	memzero_explicit(dek_pending, sizeof(dek_pending));
}

/*
 * Records one request and takes the injections that act on it into |fired|
 * (indexed by action; the unarmed ones zero).
 */
static void dek_record_and_take(unsigned int code, unsigned long arg,
				const void *bytes, u32 size,
				struct dek_injection *fired)
{
	struct dek_log_slot *slot;
	const u32 kind = dek_kind(code);
	int i;

	spin_lock(&dek_log_lock);
	slot = &dek_log[dek_log_total % DEK_LOG_CAPACITY];
	memset(slot, 0, sizeof(*slot));
	slot->code = code;
	slot->address = (u64)arg;
	slot->seq = dek_log_total;
	slot->size = size;
	if (size)
		memcpy(slot->bytes, bytes, size);
	dek_log_total++;
	for (i = 0; i < DEK_INJECT_ACTIONS; i++) {
		struct dek_injection *inj = &dek_pending[i];

		if (!inj->armed || !(inj->kinds & kind))
			continue;
		if (--inj->countdown > 0)
			continue;
		fired[i] = *inj;
		memzero_explicit(inj, sizeof(*inj));
	}
	spin_unlock(&dek_log_lock);
}

/* ---------------------------------------------------------------------- */
/* The four requests. Each works on a kernel copy of the request record and
 * returns 0 or a negative errno; the record goes back on 0 only. */

struct dek_request {
	union {
		struct dek_arg_get_kek get_kek;
		struct dek_arg_crypt_dek crypt;
		struct dek_arg_is_kek_avail avail;
		u8 raw[DEK_MAX_RECORD_SIZE];
	} rec;
	struct dek_key out; /* the record being written */
	struct dek_injection fired[DEK_INJECT_ACTIONS];
};

static bool dek_is_kek_type(s32 type)
{
	return type >= DEK_KEK_TYPE_FIRST &&
	       type < DEK_KEK_TYPE_FIRST + DEK_KEK_TYPES;
}

static bool dek_is_private_kek(s32 type)
{
	return type == DEK_KEK_TYPE_DH_PRIV || type == DEK_KEK_TYPE_P256_PRIV;
}

/* Associated data of a wrapped record: persona id and record type, both
 * 32-bit little-endian. */
static void dek_wrap_aad(s32 userid, u32 type, u8 aad[DEK_AAD_LEN])
{
	put_unaligned_le32((u32)userid, aad);
	put_unaligned_le32(type, aad + 4);
}

static int dek_get_kek(const struct dek_persona *p, struct dek_request *r)
{
	struct dek_arg_get_kek *rec = &r->rec.get_kek;

	if (!dek_is_kek_type(rec->kek_type))
		return -EINVAL;
	if (p->locked && dek_is_private_kek(rec->kek_type))
		return -EACCES;
	rec->kek = p->keks[rec->kek_type - DEK_KEK_TYPE_FIRST];
	return 0;
}

static int dek_is_kek_avail(const struct dek_persona *p,
			    struct dek_request *r)
{
	struct dek_arg_is_kek_avail *rec = &r->rec.avail;

	rec->avail = dek_is_kek_type(rec->kek_type) &&
		     !(p->locked && dek_is_private_kek(rec->kek_type));
	return 0;
}

static int dek_wrap(const struct dek_persona *p, struct dek_request *r)
{
	struct dek_arg_crypt_dek *rec = &r->rec.crypt;
	const struct dek_injection *wrap_type =
		&r->fired[DEK_INJECT_WRAP_TYPE];
	const u32 n = rec->dek.len;
	u32 type = DEK_WRAPPED_TYPE;
	u8 aad[DEK_AAD_LEN];
	int err;

	if (p->locked)
		return -EIO;
	if (n == 0 || n > DEK_MAX_WRAPPABLE_LEN)
		return -EINVAL;
	if (wrap_type->armed)
		type = (u32)wrap_type->value;
	dek_wrap_aad(rec->userid, type, aad);
	memset(&r->out, 0, sizeof(r->out));
	err = dek_seal(p->aead, aad, rec->dek.buf, n, r->out.buf);
	if (err)
		return err;
	r->out.type = type;
	r->out.len = n + DEK_WRAP_OVERHEAD;
	rec->edek = r->out;
	return 0;
}

static int dek_unwrap(const struct dek_persona *p, struct dek_request *r)
{
	struct dek_arg_crypt_dek *rec = &r->rec.crypt;
	const u32 len = rec->edek.len;
	u8 aad[DEK_AAD_LEN];
	int err;

	if (p->locked)
		return -EACCES;
	if (len < DEK_WRAP_OVERHEAD + 1 || len > DEK_KEY_MAXLEN)
		return -EINVAL;
	dek_wrap_aad(rec->userid, rec->edek.type, aad);
	memset(&r->out, 0, sizeof(r->out));
	err = dek_open(p->aead, aad, rec->edek.buf, len, r->out.buf);
	if (err)
		return err;
	r->out.type = rec->edek.type;
	r->out.len = len - DEK_WRAP_OVERHEAD;
	rec->dek = r->out;
	return 0;
}

/* The driver's own answer to a request whose record was copied in. */
static int dek_answer(unsigned int code, struct dek_request *r)
{
	const struct dek_persona *p;
	int err;

	down_read(&dek_personas_sem);
	/* userid is the first field of every record */
	p = dek_find(r->rec.get_kek.userid);
	if (!p)
		err = -ENOENT;
	else if (code == DEK_GET_KEK)
		err = dek_get_kek(p, r);
	else if (code == DEK_ENCRYPT_DEK)
		err = dek_wrap(p, r);
	else if (code == DEK_DECRYPT_DEK)
		err = dek_unwrap(p, r);
	else
		err = dek_is_kek_avail(p, r);
	up_read(&dek_personas_sem);
	return err;
}

/* A result an injection may have the ioctl return: 0, or one that user
 * space does not take for an errno. */
static bool dek_plain_result(s32 value)
{
	return value >= 0 || value < -4095;
}

static long dek_req_ioctl(struct file *file, unsigned int code,
			  unsigned long arg)
{
	void __user *uarg = (void __user *)arg;
	const size_t size = dek_record_size(code);
	const struct dek_injection *fired;
	struct dek_request *r;
	bool copied = false;
	long ret;

	r = kzalloc(sizeof(*r), GFP_KERNEL);
	if (!r)
		return -ENOMEM;
	if (size && uarg)
		copied = copy_from_user(&r->rec, uarg, size) == 0;
	if (!copied)
		memset(&r->rec, 0, sizeof(r->rec));
	dek_record_and_take(code, arg, &r->rec, copied ? size : 0, r->fired);
	fired = r->fired;

	if (fired[DEK_INJECT_ERRNO].armed) {
		ret = -fired[DEK_INJECT_ERRNO].value;
	} else if (fired[DEK_INJECT_RESULT].armed) {
		ret = fired[DEK_INJECT_RESULT].value;
	} else if (fired[DEK_INJECT_ANSWER].armed) {
		const struct dek_injection *a = &fired[DEK_INJECT_ANSWER];
		const size_t n = min_t(size_t, a->len, size);

		ret = a->value == -1 ? -a->err : a->value;
		if (n && copy_to_user(uarg, a->bytes, n))
			ret = -EFAULT;
	} else if (!size) {
		ret = -ENOTTY;
	} else if (!copied) {
		ret = -EFAULT;
	} else if (code == DEK_IS_KEK_AVAIL &&
		   fired[DEK_INJECT_SKIP_AVAIL].armed) {
		ret = 0;
	} else {
		ret = dek_answer(code, r);
		if (!ret && copy_to_user(uarg, &r->rec, size))
			ret = -EFAULT;
	}
	memzero_explicit(r, sizeof(*r));
	kfree(r);
	return ret;
}

static int dek_req_open(struct inode *inode, struct file *file)
{
	atomic_inc(&dek_open_files);
	return 0;
}

static int dek_req_release(struct inode *inode, struct file *file)
{
	atomic_dec(&dek_open_files);
	return 0;
}

static const struct file_operations dek_req_fops = {
	.owner = THIS_MODULE,
	.open = dek_req_open,
	.release = dek_req_release,
	.unlocked_ioctl = dek_req_ioctl,
	/* The records hold no pointers: 32-bit callers use the same code. */
	.compat_ioctl = compat_ptr_ioctl,
	.llseek = noop_llseek,
};

static struct miscdevice dek_req_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "dek_req",
	.fops = &dek_req_fops,
	.mode = 0600,
};

/* ---------------------------------------------------------------------- */
/* The key-dump switch: /sys/class/misc/dek_log/key_dump. */

static ssize_t key_dump_show(struct device *dev, struct device_attribute *attr,
			     char *buf)
{
	ssize_t n;

	mutex_lock(&dek_dump_lock);
	n = dek_dump_len;
	memcpy(buf, dek_dump_content, n);
	mutex_unlock(&dek_dump_lock);
	return n;
}
static DEVICE_ATTR_RO(key_dump);

static const struct file_operations dek_log_fops = {
	.owner = THIS_MODULE,
	.llseek = noop_llseek,
};

static struct miscdevice dek_log_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "dek_log",
	.fops = &dek_log_fops,
	.mode = 0600,
};

static void dek_set_dump_content(const u8 *content, u32 len)
{
	mutex_lock(&dek_dump_lock);
	memset(dek_dump_content, 0, sizeof(dek_dump_content));
	if (len)
		memcpy(dek_dump_content, content, len);
	dek_dump_len = len;
	mutex_unlock(&dek_dump_lock);
}

/* Makes the key-dump file present or absent. Caller holds dek_ctl_mutex. */
static int dek_set_dump_present(bool present)
{
	int err = 0;

	if (present && !dek_key_dump_present)
		err = device_create_file(dek_log_dev.this_device,
					 &dev_attr_key_dump);
	else if (!present && dek_key_dump_present)
		device_remove_file(dek_log_dev.this_device,
				   &dev_attr_key_dump);
	if (!err)
		dek_key_dump_present = present;
	return err;
}

/* Registers or removes /dev/dek_req. Open descriptors keep working: they
 * hold the module and their file operations. Caller holds dek_ctl_mutex. */
static int dek_set_device_present(bool present)
{
	int err = 0;

	if (present && !dek_req_registered) {
		dek_req_dev.minor = MISC_DYNAMIC_MINOR;
		err = misc_register(&dek_req_dev);
		if (!err)
			dek_req_registered = true;
	} else if (!present && dek_req_registered) {
		misc_deregister(&dek_req_dev);
		dek_req_registered = false;
	}
	return err;
}

/* ---------------------------------------------------------------------- */
/* Control requests. */

static int dek_ctl_add_persona(void __user *uarg)
{
	struct dek_ctl_persona *in;
	struct dek_persona *p;
	int i, err = 0;

	in = kzalloc(sizeof(*in), GFP_KERNEL);
	p = kzalloc(sizeof(*p), GFP_KERNEL);
	if (!in || !p) {
		err = -ENOMEM;
		goto out;
	}
	if (copy_from_user(in, uarg, sizeof(*in))) {
		err = -EFAULT;
		goto out;
	}
	if (in->flags & ~DEK_PERSONA_PROVISIONED) {
		err = -EINVAL;
		goto out;
	}
	p->userid = in->userid;
	if (in->flags & DEK_PERSONA_PROVISIONED) {
		memcpy(p->sym, in->sym, sizeof(p->sym));
		for (i = 0; i < DEK_KEK_TYPES; i++) {
			const struct dek_kek *k = &in->keks[i];

			if (k->type != DEK_KEK_TYPE_FIRST + i ||
			    k->len == 0 || k->len > DEK_KEK_MAXLEN) {
				err = -EINVAL;
				goto out;
			}
			p->keks[i].type = k->type;
			p->keks[i].len = k->len;
			memcpy(p->keks[i].buf, k->buf, k->len);
		}
	} else {
		/* Slow (a 2048-bit exponentiation): done outside the lock. */
		get_random_bytes(p->sym, sizeof(p->sym));
		err = dek_make_keks(p->keks);
		if (err)
			goto out;
	}
	p->aead = dek_new_aead(p->sym);
	if (IS_ERR(p->aead)) {
		err = PTR_ERR(p->aead);
		p->aead = NULL;
		goto out;
	}

	down_write(&dek_personas_sem);
	if (dek_find(p->userid))
		err = -EEXIST;
	else if (dek_persona_count >= DEK_MAX_PERSONAS)
		err = -ENOSPC;
	if (!err) {
		list_add_tail(&p->node, &dek_personas);
		dek_persona_count++;
		p = NULL;
	}
	up_write(&dek_personas_sem);
out:
	if (in) {
		memzero_explicit(in, sizeof(*in));
		kfree(in);
	}
	dek_free_persona(p);
	return err;
}

static int dek_ctl_remove_persona(s32 userid)
{
	struct dek_persona *p;

	down_write(&dek_personas_sem);
	p = dek_find(userid);
	if (p) {
		list_del(&p->node);
		dek_persona_count--;
	}
	up_write(&dek_personas_sem);
	if (!p)
		return -ENOENT;
	dek_free_persona(p);
	return 0;
}

static void dek_remove_all_personas(void)
{
	struct dek_persona *p, *next;
	LIST_HEAD(gone);

	down_write(&dek_personas_sem);
	list_splice_init(&dek_personas, &gone);
	dek_persona_count = 0;
	up_write(&dek_personas_sem);
	list_for_each_entry_safe(p, next, &gone, node)
		dek_free_persona(p);
}

static int dek_ctl_set_lock(void __user *uarg)
{
	struct dek_ctl_lock in;
	struct dek_persona *p;

	if (copy_from_user(&in, uarg, sizeof(in)))
		return -EFAULT;
	down_write(&dek_personas_sem);
	p = dek_find(in.userid);
	if (p)
		p->locked = in.locked != 0;
	up_write(&dek_personas_sem);
	return p ? 0 : -ENOENT;
}

static int dek_ctl_get_kek(void __user *uarg)
{
	struct dek_ctl_kek *k;
	const struct dek_persona *p;
	int err = 0;

	k = kzalloc(sizeof(*k), GFP_KERNEL);
	if (!k)
		return -ENOMEM;
	if (copy_from_user(k, uarg, sizeof(*k))) {
		err = -EFAULT;
		goto out;
	}
	if (!dek_is_kek_type(k->type)) {
		err = -EINVAL;
		goto out;
	}
	down_read(&dek_personas_sem);
	p = dek_find(k->userid);
	if (p)
		k->kek = p->keks[k->type - DEK_KEK_TYPE_FIRST];
	else
		err = -ENOENT;
	up_read(&dek_personas_sem);
	if (!err && copy_to_user(uarg, k, sizeof(*k)))
		err = -EFAULT;
out:
	memzero_explicit(k, sizeof(*k));
	kfree(k);
	return err;
}

static int dek_ctl_set_key_dump(void __user *uarg)
{
	struct dek_ctl_key_dump in;
	int err;

	if (copy_from_user(&in, uarg, sizeof(in)))
		return -EFAULT;
	if (in.len > DEK_KEY_DUMP_MAXLEN)
		return -EINVAL;
	dek_set_dump_content(in.present ? in.content : NULL,
			     in.present ? in.len : 0);
	mutex_lock(&dek_ctl_mutex);
	err = dek_set_dump_present(in.present != 0);
	mutex_unlock(&dek_ctl_mutex);
	return err;
}

static int dek_ctl_inject(void __user *uarg)
{
	struct dek_ctl_inject *in;
	struct dek_injection *slot;
	int err = 0;

	in = kzalloc(sizeof(*in), GFP_KERNEL);
	if (!in)
		return -ENOMEM;
	if (copy_from_user(in, uarg, sizeof(*in))) {
		err = -EFAULT;
		goto out;
	}
	if (in->action >= DEK_INJECT_ACTIONS || in->nth == 0 ||
	    !(in->kinds & DEK_KIND_ANY) || (in->kinds & ~DEK_KIND_ANY) ||
	    in->len > DEK_MAX_RECORD_SIZE) {
		err = -EINVAL;
		goto out;
	}
	switch (in->action) {
	case DEK_INJECT_ERRNO:
		if (in->value < 1 || in->value > 4095)
			err = -EINVAL;
		break;
	case DEK_INJECT_RESULT:
		if (in->value == 0 || !dek_plain_result(in->value))
			err = -EINVAL;
		break;
	case DEK_INJECT_ANSWER:
		if (in->value == -1 ? in->err < 1 || in->err > 4095 :
				      !dek_plain_result(in->value))
			err = -EINVAL;
		break;
	}
	if (err)
		goto out;
	spin_lock(&dek_log_lock);
	slot = &dek_pending[in->action];
	memzero_explicit(slot, sizeof(*slot));
	slot->armed = true;
	slot->kinds = in->kinds;
	slot->countdown = in->nth;
	slot->value = in->value;
	slot->err = in->err;
	slot->len = in->len;
	memcpy(slot->bytes, in->bytes, in->len);
	spin_unlock(&dek_log_lock);
out:
	memzero_explicit(in, sizeof(*in));
	kfree(in);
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

static int dek_ctl_log_entry(void __user *uarg)
{
	struct dek_ctl_log_entry *e;
	const struct dek_log_slot *slot;
	u64 retained, first;
	u32 index;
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
		slot = &dek_log[(first + index) % DEK_LOG_CAPACITY];
		e->index = index;
		e->code = slot->code;
		e->address = slot->address;
		e->seq = slot->seq;
		e->size = slot->size;
		memcpy(e->bytes, slot->bytes, slot->size);
	}
	spin_unlock(&dek_log_lock);
	if (!err && copy_to_user(uarg, e, sizeof(*e)))
		err = -EFAULT;
	memzero_explicit(e, sizeof(*e));
	kfree(e);
	return err;
}

static void dek_reset(void)
{
	dek_remove_all_personas();
	spin_lock(&dek_log_lock);
	dek_clear_log_locked();
	dek_clear_injections_locked();
	spin_unlock(&dek_log_lock);
	dek_set_dump_content(NULL, 0);
	mutex_lock(&dek_ctl_mutex);
	dek_set_dump_present(false);
	dek_set_device_present(true);
	mutex_unlock(&dek_ctl_mutex);
}

static long dek_ctl_ioctl(struct file *file, unsigned int code,
			  unsigned long arg)
{
	void __user *uarg = (void __user *)arg;
	u32 value;
	s32 userid;
	int err;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	switch (code) {
	case DEK_CTL_RESET:
		dek_reset();
		return 0;
	case DEK_CTL_ADD_PERSONA:
		return dek_ctl_add_persona(uarg);
	case DEK_CTL_REMOVE_PERSONA:
		if (get_user(userid, (s32 __user *)uarg))
			return -EFAULT;
		return dek_ctl_remove_persona(userid);
	case DEK_CTL_SET_LOCK:
		return dek_ctl_set_lock(uarg);
	case DEK_CTL_GET_KEK:
		return dek_ctl_get_kek(uarg);
	case DEK_CTL_SET_PRESENT:
		if (get_user(value, (u32 __user *)uarg))
			return -EFAULT;
		mutex_lock(&dek_ctl_mutex);
		err = dek_set_device_present(value != 0);
		mutex_unlock(&dek_ctl_mutex);
		return err;
	case DEK_CTL_OPEN_COUNT:
		value = atomic_read(&dek_open_files);
		return put_user(value, (u32 __user *)uarg);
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
	default:
		return -ENOTTY;
	}
}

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

static void dek_free_state(void)
{
	dek_remove_all_personas();
	if (dek_log) {
		memzero_explicit(dek_log, sizeof(*dek_log) * DEK_LOG_CAPACITY);
		kvfree(dek_log);
		dek_log = NULL;
	}
	memzero_explicit(dek_pending, sizeof(dek_pending));
	memzero_explicit(dek_dump_content, sizeof(dek_dump_content));
}

static int __init dek_init(void)
{
	static const u8 off[] = "0\n";
	int err;

	err = dek_check_algorithms();
	if (err)
		return err;
	dek_log = kvcalloc(DEK_LOG_CAPACITY, sizeof(*dek_log), GFP_KERNEL);
	if (!dek_log)
		return -ENOMEM;
	err = misc_register(&dek_log_dev);
	if (err)
		goto fail;
	dek_set_dump_content(off, sizeof(off) - 1);
	mutex_lock(&dek_ctl_mutex);
	err = dek_set_dump_present(true);
	mutex_unlock(&dek_ctl_mutex);
	if (err)
		goto fail_log;
	err = misc_register(&dek_ctl_dev);
	if (err)
		goto fail_log;
	mutex_lock(&dek_ctl_mutex);
	err = dek_set_device_present(true);
	mutex_unlock(&dek_ctl_mutex);
	if (err)
		goto fail_ctl;
	pr_info("loaded\n");
	return 0;

fail_ctl:
	misc_deregister(&dek_ctl_dev);
fail_log:
	mutex_lock(&dek_ctl_mutex);
	dek_set_dump_present(false);
	mutex_unlock(&dek_ctl_mutex);
	misc_deregister(&dek_log_dev);
fail:
	dek_free_state();
	return err;
}

static void __exit dek_exit(void)
{
	mutex_lock(&dek_ctl_mutex);
	dek_set_device_present(false);
	dek_set_dump_present(false);
	mutex_unlock(&dek_ctl_mutex);
	misc_deregister(&dek_ctl_dev);
	misc_deregister(&dek_log_dev);
	dek_free_state();
	pr_info("unloaded\n");
}

module_init(dek_init);
module_exit(dek_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Reference key driver: DEK wrapping and KEKs per persona");
