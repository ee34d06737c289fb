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
 * - dek_log, whose attribute /sys/class/misc/dek_log/key_dump is the
 *   key-dump switch;
 * - with test_control=1 only, /dev/dek_ctl (dek_ctl.c): the control
 *   requests tests use to create personas, lock them, inject failures and
 *   read the request log.
 * Without test_control the driver keeps no record of a request: its copy
 * of the record is cleared and freed before the request returns.
 *
 * Locking: dek_personas_sem guards the persona list (requests read it,
 * control requests change it); dek_dev_mutex serialises the registration
 * of /dev/dek_req and the key-dump file's presence; dek_dump_lock guards
 * the key-dump content. An open descriptor holds a reference on the
 * module, so the module is not unloaded while one is open (unless by
 * force, rmmod -f, on kernels that allow it).
 */

#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <crypto/aead.h>
#include <linux/atomic.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/list.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/nospec.h>
#include <linux/random.h>
#include <linux/rwsem.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/sysfs.h>
#include <linux/uaccess.h>
#include <asm/unaligned.h>

#include "dek_ctl.h"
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

static atomic_t dek_open_files = ATOMIC_INIT(0);

static DEFINE_MUTEX(dek_dev_mutex);
static bool dek_req_registered;
static bool dek_key_dump_present = true;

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
	kfree_sensitive(p);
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

static bool dek_is_kek_type(s32 type)
{
	return type >= DEK_KEK_TYPE_FIRST &&
	       type < DEK_KEK_TYPE_FIRST + DEK_KEK_TYPES;
}

static bool dek_is_private_kek(s32 type)
{
	return type == DEK_KEK_TYPE_DH_PRIV || type == DEK_KEK_TYPE_P256_PRIV;
}

/* The index in keks[] of a KEK type that passed dek_is_kek_type. */
static size_t dek_kek_index(s32 type)
{
	return array_index_nospec((u32)(type - DEK_KEK_TYPE_FIRST),
				  DEK_KEK_TYPES);
}

int dek_copy_out(void __user *to, const void *from, size_t n)
{
	const unsigned long left = copy_to_user(to, from, n);
	size_t i;

	if (!left)
		return 0;
	/*
	 * The copy wrote the first n - left bytes and nothing after them;
	 * they take writes. The bytes after them may too (a wide store that
	 * ran into the fault wrote nothing): those are cleared one by one, up
	 * to the fault. clear_user alone could stop a word short of it.
	 */
	if (clear_user(to, n - left))
		return -EFAULT;
	for (i = n - left; i < n; i++)
		if (put_user(0, (u8 __user *)to + i))
			break;
	return -EFAULT;
}

/* ---------------------------------------------------------------------- */
/*
 * The four requests. Each works on a kernel copy of the request record and
 * returns 0 or a negative errno; the record goes back on 0 only.
 */

/*
 * Associated data of a wrapped record: persona id and record type, both
 * 32-bit little-endian.
 */
static void dek_wrap_aad(s32 userid, u32 type, u8 aad[DEK_AAD_LEN])
{
	put_unaligned_le32((u32)userid, aad);
	put_unaligned_le32(type, aad + 4);
}

static int dek_get_kek(const struct dek_persona *p,
		       struct dek_arg_get_kek *rec)
{
	if (!dek_is_kek_type(rec->kek_type))
		return -EINVAL;
	if (p->locked && dek_is_private_kek(rec->kek_type))
		return -EACCES;
	rec->kek = p->keks[dek_kek_index(rec->kek_type)];
	return 0;
}

static int dek_is_kek_avail(const struct dek_persona *p,
			    struct dek_arg_is_kek_avail *rec)
{
	rec->avail = dek_is_kek_type(rec->kek_type) &&
		     !(p->locked && dek_is_private_kek(rec->kek_type));
	return 0;
}

static int dek_wrap(const struct dek_persona *p, struct dek_arg_crypt_dek *rec,
		    const struct dek_fired *fired)
{
	const u32 n = rec->dek.len;
	u32 type = DEK_WRAPPED_TYPE;
	u8 aad[DEK_AAD_LEN];
	int err;

	if (p->locked)
		return -EIO;
	if (n == 0 || n > DEK_MAX_WRAPPABLE_LEN)
		return -EINVAL;
	if (fired->actions & BIT(DEK_INJECT_WRAP_TYPE))
		type = fired->wrap_type;
	dek_wrap_aad(rec->userid, type, aad);
	memset(&rec->edek, 0, sizeof(rec->edek));
	err = dek_seal(p->aead, aad, rec->dek.buf, n, rec->edek.buf);
	if (err)
		return err;
	rec->edek.type = type;
	rec->edek.len = n + DEK_WRAP_OVERHEAD;
	return 0;
}

static int dek_unwrap(const struct dek_persona *p,
		      struct dek_arg_crypt_dek *rec)
{
	const u32 len = rec->edek.len;
	u8 aad[DEK_AAD_LEN];
	int err;

	if (p->locked)
		return -EACCES;
	if (len < DEK_WRAP_OVERHEAD + 1 || len > DEK_KEY_MAXLEN)
		return -EINVAL;
	dek_wrap_aad(rec->userid, rec->edek.type, aad);
	memset(&rec->dek, 0, sizeof(rec->dek));
	err = dek_open(p->aead, aad, rec->edek.buf, len, rec->dek.buf);
	if (err)
		return err;
	rec->dek.type = rec->edek.type;
	rec->dek.len = len - DEK_WRAP_OVERHEAD;
	return 0;
}

/* The driver's own answer to a request whose record |rec| was copied in. */
static int dek_answer(unsigned int code, void *rec,
		      const struct dek_fired *fired)
{
	const struct dek_persona *p;
	int err;

	down_read(&dek_personas_sem);
	/* userid is the first field of every record */
	p = dek_find(((const struct dek_arg_get_kek *)rec)->userid);
	if (!p)
		err = -ENOENT;
	else if (code == DEK_GET_KEK)
		err = dek_get_kek(p, rec);
	else if (code == DEK_ENCRYPT_DEK)
		err = dek_wrap(p, rec, fired);
	else if (code == DEK_DECRYPT_DEK)
		err = dek_unwrap(p, rec);
	else
		err = dek_is_kek_avail(p, rec);
	up_read(&dek_personas_sem);
	return err;
}

static long dek_req_ioctl(struct file *file, unsigned int code,
			  unsigned long arg)
{
	void __user *uarg = (void __user *)arg;
	const size_t size = dek_record_size(code);
	struct dek_fired fired = {};
	bool copied = false;
	void *rec = NULL;
	long ret;

	if (!size && !dek_test_control)
		return -ENOTTY;
	if (size) {
		rec = kzalloc(size, GFP_KERNEL);
		if (!rec)
			return -ENOMEM;
		copied = uarg && !copy_from_user(rec, uarg, size);
	}
	if (dek_test_control)
		dek_ctl_take(code, arg, copied ? rec : NULL, copied ? size : 0,
			     &fired);

	if (dek_ctl_answers(&fired)) {
		ret = dek_ctl_answer(&fired, uarg, size);
	} else if (!size) {
		ret = -ENOTTY;
	} else if (!copied) {
		ret = -EFAULT;
	} else if (code == DEK_IS_KEK_AVAIL &&
		   (fired.actions & BIT(DEK_INJECT_SKIP_AVAIL))) {
		ret = 0;
	} else {
		ret = dek_answer(code, rec, &fired);
		if (!ret)
			ret = dek_copy_out(uarg, rec, size);
	}
	kfree_sensitive(rec);
	dek_fired_release(&fired);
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

u32 dek_req_open_count(void)
{
	return atomic_read(&dek_open_files);
}

/* Registers /dev/dek_req when it is absent. Caller holds dek_dev_mutex. */
static int dek_req_register_locked(void)
{
	int err;

	if (dek_req_registered)
		return 0;
	err = dek_ctl_registration_fault();
	if (err)
		return err;
	dek_req_dev.minor = MISC_DYNAMIC_MINOR;
	err = misc_register(&dek_req_dev);
	if (!err)
		dek_req_registered = true;
	return err;
}

/* Open descriptors keep working: they hold the module and their file. */
int dek_req_set_present(bool present)
{
	int err = 0;

	mutex_lock(&dek_dev_mutex);
	if (present) {
		err = dek_req_register_locked();
	} else if (dek_req_registered) {
		misc_deregister(&dek_req_dev);
		dek_req_registered = false;
	}
	mutex_unlock(&dek_dev_mutex);
	return err;
}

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

static struct attribute *dek_log_attrs[] = {
	&dev_attr_key_dump.attr,
	NULL,
};

static umode_t dek_log_attr_visible(struct kobject *kobj,
				    struct attribute *attr, int n)
{
	return READ_ONCE(dek_key_dump_present) ? attr->mode : 0;
}

static const struct attribute_group dek_log_group = {
	.attrs = dek_log_attrs,
	.is_visible = dek_log_attr_visible,
};
__ATTRIBUTE_GROUPS(dek_log);

static const struct file_operations dek_log_fops = {
	.owner = THIS_MODULE,
	.llseek = noop_llseek,
};

static struct miscdevice dek_log_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "dek_log",
	.fops = &dek_log_fops,
	.mode = 0600,
	.groups = dek_log_groups,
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

/*
 * The content and the presence have locks of their own: removing the file
 * waits for its readers, which take dek_dump_lock.
 */
int dek_key_dump_set(bool present, const u8 *content, u32 len)
{
	int err = 0;

	if (len > DEK_KEY_DUMP_MAXLEN)
		return -EINVAL;
	dek_set_dump_content(content, len);
	mutex_lock(&dek_dev_mutex);
	if (present != dek_key_dump_present) {
		WRITE_ONCE(dek_key_dump_present, present);
		err = sysfs_update_group(&dek_log_dev.this_device->kobj,
					 &dek_log_group);
		if (err)
			WRITE_ONCE(dek_key_dump_present, false);
	}
	mutex_unlock(&dek_dev_mutex);
	return err;
}

/* ---------------------------------------------------------------------- */
/* Personas, as the control requests change them. */

/* Whether |userid| may be added: 0, -EEXIST or -ENOSPC. */
static int dek_persona_room(s32 userid)
{
	if (dek_find(userid))
		return -EEXIST;
	if (dek_persona_count >= DEK_MAX_PERSONAS)
		return -ENOSPC;
	return 0;
}

static int dek_persona_provision(struct dek_persona *p,
				 const struct dek_ctl_persona *in)
{
	int i;

	memcpy(p->sym, in->sym, sizeof(p->sym));
	for (i = 0; i < DEK_KEK_TYPES; i++) {
		const struct dek_kek *k = &in->keks[i];

		if (k->type != DEK_KEK_TYPE_FIRST + i ||
		    k->len == 0 || k->len > DEK_KEK_MAXLEN)
			return -EINVAL;
		p->keks[i].type = k->type;
		p->keks[i].len = k->len;
		memcpy(p->keks[i].buf, k->buf, k->len);
	}
	return 0;
}

int dek_persona_add(const struct dek_ctl_persona *in)
{
	struct dek_persona *p;
	int err;

	if (in->flags & ~DEK_PERSONA_PROVISIONED)
		return -EINVAL;
	/* Refused before the keys are made, which takes a while. */
	down_read(&dek_personas_sem);
	err = dek_persona_room(in->userid);
	up_read(&dek_personas_sem);
	if (err)
		return err;

	p = kzalloc(sizeof(*p), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	p->userid = in->userid;
	if (in->flags & DEK_PERSONA_PROVISIONED) {
		err = dek_persona_provision(p, in);
	} else {
		/* Slow (a 2048-bit exponentiation): done outside the lock. */
		err = get_random_bytes_wait(p->sym, sizeof(p->sym));
		if (!err)
			err = dek_make_keks(p->keks);
	}
	if (err)
		goto out;
	p->aead = dek_new_aead(p->sym);
	if (IS_ERR(p->aead)) {
		err = PTR_ERR(p->aead);
		p->aead = NULL;
		goto out;
	}

	down_write(&dek_personas_sem);
	err = dek_persona_room(p->userid);
	if (!err) {
		list_add_tail(&p->node, &dek_personas);
		dek_persona_count++;
		p = NULL;
	}
	up_write(&dek_personas_sem);
out:
	dek_free_persona(p);
	return err;
}

int dek_persona_remove(s32 userid)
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

void dek_persona_remove_all(void)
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

int dek_persona_set_lock(s32 userid, bool locked)
{
	struct dek_persona *p;

	down_write(&dek_personas_sem);
	p = dek_find(userid);
	if (p)
		p->locked = locked;
	up_write(&dek_personas_sem);
	return p ? 0 : -ENOENT;
}

int dek_persona_kek(s32 userid, s32 type, struct dek_kek *kek)
{
	const struct dek_persona *p;
	int err = 0;

	if (!dek_is_kek_type(type))
		return -EINVAL;
	down_read(&dek_personas_sem);
	p = dek_find(userid);
	if (p)
		*kek = p->keks[dek_kek_index(type)];
	else
		err = -ENOENT;
	up_read(&dek_personas_sem);
	return err;
}

/* ---------------------------------------------------------------------- */

/*
 * Everything that can fail but the registrations comes first; then
 * dek_log (its attribute is there when the device is announced), the
 * control device, and /dev/dek_req last: its users are the ones a failed
 * load must not leave with an open descriptor of a freed module.
 */
static int __init dek_init(void)
{
	static const u8 off[] = "0\n";
	int err;

	err = dek_check_algorithms();
	if (err)
		return err;
	err = dek_ctl_init();
	if (err)
		return err;
	dek_set_dump_content(off, sizeof(off) - 1);
	err = misc_register(&dek_log_dev);
	if (err)
		goto fail;
	err = dek_ctl_register();
	if (err)
		goto fail_log;
	mutex_lock(&dek_dev_mutex);
	err = dek_req_register_locked();
	mutex_unlock(&dek_dev_mutex);
	if (err)
		goto fail_ctl;
	pr_info("loaded\n");
	return 0;

fail_ctl:
	dek_ctl_deregister();
fail_log:
	misc_deregister(&dek_log_dev);
fail:
	dek_ctl_free();
	memzero_explicit(dek_dump_content, sizeof(dek_dump_content));
	return err;
}

static void __exit dek_exit(void)
{
	dek_req_set_present(false);
	dek_ctl_deregister();
	misc_deregister(&dek_log_dev);
	dek_ctl_free();
	dek_persona_remove_all();
	memzero_explicit(dek_dump_content, sizeof(dek_dump_content));
	pr_info("unloaded\n");
}

module_init(dek_init);
module_exit(dek_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Reference key driver: DEK wrapping and KEKs per persona");
