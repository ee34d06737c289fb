// SPDX-License-Identifier: GPL-2.0
/*
 * dek_req: the key driver behind /dev/dek_req, as docs/driver.md describes
 * it. Personas (users) each have a 256-bit symmetric key, under which the
 * driver wraps and unwraps data encryption keys, and four key-encryption
 * keys (DH group 14 and P-256 pairs) that it hands out. The system installs
 * a persona's keys through /dev/dek_persona (dek_persona.c) when the user
 * unlocks, and takes the symmetric key and the private KEKs away when the
 * user locks: a locked persona's keys are cleared, not kept.
 *
 * Devices:
 * - /dev/dek_req (0600): the four requests;
 * - /dev/dek_persona (0600, CAP_SYS_ADMIN): add, lock, unlock, remove;
 * - dek_log, whose attribute /sys/class/misc/dek_log/key_dump is the
 *   key-dump switch (the path user space reads); the node itself cannot be
 *   opened.
 * The driver keeps no record of a request: its copy of the record is
 * cleared and freed before the request returns. Tests load dek_req_test on
 * top of it (dek_test.c), which uses the interface exported below in the
 * DEK_REQ_TEST namespace.
 *
 * Locking: dek_personas_sem guards the persona list (requests read it,
 * provisioning changes it); dek_hooks_sem guards the test hooks;
 * dek_dev_mutex serialises the registration of /dev/dek_req and the
 * key-dump attribute's presence; dek_dump_lock guards the key-dump
 * content. An open descriptor holds a reference on the module, so the
 * module is not unloaded while one is open (unless by force, rmmod -f, on
 * kernels that allow it); no device opens before the load has completed,
 * so a failed load leaves no descriptor behind.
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

#include "dek_core.h"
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

/*
 * A persona. While it is locked, sym and the private KEKs are zero and
 * aead is NULL.
 */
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

/* Set once the load has completed; until then no device opens. */
static bool dek_load_done;

static DECLARE_RWSEM(dek_hooks_sem);
static const struct dek_req_hooks *dek_hooks;

static DEFINE_MUTEX(dek_dev_mutex);
static bool dek_req_registered;
static bool dek_key_dump_present = true;

static DEFINE_MUTEX(dek_dump_lock);
static u8 dek_dump_content[DEK_DUMP_MAXLEN];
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

bool dek_loaded(void)
{
	/* Pairs with the release at the end of dek_init. */
	return smp_load_acquire(&dek_load_done);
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
EXPORT_SYMBOL_NS_GPL(dek_copy_out, DEK_REQ_TEST);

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
		    const u8 *nonce, const struct dek_req_tweaks *tweaks)
{
	const u32 n = rec->dek.len;
	u32 type = DEK_WRAPPED_TYPE;
	u8 aad[DEK_AAD_LEN];
	int err;

	if (p->locked)
		return -EIO;
	if (n == 0 || n > DEK_MAX_WRAPPABLE_LEN)
		return -EINVAL;
	if (tweaks->set_wrap_type)
		type = tweaks->wrap_type;
	dek_wrap_aad(rec->userid, type, aad);
	memset(&rec->edek, 0, sizeof(rec->edek));
	err = dek_seal(p->aead, aad, nonce, rec->dek.buf, n, rec->edek.buf);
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

/*
 * The driver's own answer to a request whose record |rec| was copied in;
 * |nonce| is the wrapping nonce of DEK_ENCRYPT_DEK, drawn before the
 * persona list is locked (it may wait for the kernel's generator).
 */
static int dek_answer(unsigned int code, void *rec, const u8 *nonce,
		      const struct dek_req_tweaks *tweaks)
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
		err = dek_wrap(p, rec, nonce, tweaks);
	else if (code == DEK_DECRYPT_DEK)
		err = dek_unwrap(p, rec);
	else
		err = dek_is_kek_avail(p, rec);
	up_read(&dek_personas_sem);
	return err;
}

/*
 * Lets the test hooks, when installed, see the request and answer it. True
 * when they answered (result in |ret|).
 */
static bool dek_hooks_answer(unsigned int code, unsigned long arg,
			     const void *rec, u32 size, size_t record_size,
			     long *ret, struct dek_req_tweaks *tweaks)
{
	bool answered = false;

	down_read(&dek_hooks_sem);
	if (dek_hooks)
		answered = dek_hooks->request(code, arg, rec, size,
					      record_size, ret, tweaks);
	up_read(&dek_hooks_sem);
	return answered;
}

static long dek_req_ioctl(struct file *file, unsigned int code,
			  unsigned long arg)
{
	void __user *uarg = (void __user *)arg;
	const size_t size = dek_record_size(code);
	struct dek_req_tweaks tweaks = {};
	u8 nonce[DEK_NONCE_LEN];
	bool copied = false;
	void *rec = NULL;
	long ret;

	if (size) {
		rec = kzalloc(size, GFP_KERNEL);
		if (!rec)
			return -ENOMEM;
		copied = uarg && !copy_from_user(rec, uarg, size);
	}
	if (dek_hooks_answer(code, arg, copied ? rec : NULL,
			     copied ? size : 0, size, &ret, &tweaks))
		goto out;

	if (!size) {
		ret = -ENOTTY;
	} else if (!copied) {
		ret = -EFAULT;
	} else if (code == DEK_IS_KEK_AVAIL && tweaks.skip_avail) {
		ret = 0;
	} else {
		ret = 0;
		if (code == DEK_ENCRYPT_DEK)
			ret = get_random_bytes_wait(nonce, sizeof(nonce));
		if (!ret)
			ret = dek_answer(code, rec, nonce, &tweaks);
		if (!ret)
			ret = dek_copy_out(uarg, rec, size);
		memzero_explicit(nonce, sizeof(nonce));
	}
out:
	kfree_sensitive(rec);
	return ret;
}

static int dek_req_open(struct inode *inode, struct file *file)
{
	if (!dek_loaded())
		return -ENODEV;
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
EXPORT_SYMBOL_NS_GPL(dek_req_open_count, DEK_REQ_TEST);

int dek_req_set_hooks(const struct dek_req_hooks *hooks)
{
	int err = 0;

	down_write(&dek_hooks_sem);
	if (hooks && dek_hooks)
		err = -EBUSY;
	else
		dek_hooks = hooks;
	up_write(&dek_hooks_sem);
	return err;
}
EXPORT_SYMBOL_NS_GPL(dek_req_set_hooks, DEK_REQ_TEST);

/* The registration failure the test hooks ask for, or 0. */
static int dek_hooks_registration_fault(void)
{
	int err = 0;

	down_read(&dek_hooks_sem);
	if (dek_hooks)
		err = dek_hooks->registration_fault();
	up_read(&dek_hooks_sem);
	return err;
}

/* Registers /dev/dek_req when it is absent. Caller holds dek_dev_mutex. */
static int dek_req_register_locked(void)
{
	int err;

	if (dek_req_registered)
		return 0;
	err = dek_hooks_registration_fault();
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
EXPORT_SYMBOL_NS_GPL(dek_req_set_present, DEK_REQ_TEST);

/* ---------------------------------------------------------------------- */
/*
 * The key-dump switch: /sys/class/misc/dek_log/key_dump, whose path the
 * library reads. It hangs on a device of its own, dek_log, because that is
 * where user space looks for it; the device node has nothing to offer and
 * does not open. Its value is "0" and a newline; a test module may set
 * another (kernel/dek_req/Documentation/ABI/testing/sysfs-class-misc-dek_log).
 */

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

static int dek_log_open(struct inode *inode, struct file *file)
{
	return -ENXIO;
}

static const struct file_operations dek_log_fops = {
	.owner = THIS_MODULE,
	.open = dek_log_open,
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

	if (len > DEK_DUMP_MAXLEN)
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
EXPORT_SYMBOL_NS_GPL(dek_key_dump_set, DEK_REQ_TEST);

static const u8 dek_dump_off[] = "0\n";

int dek_key_dump_restore(void)
{
	return dek_key_dump_set(true, dek_dump_off, sizeof(dek_dump_off) - 1);
}
EXPORT_SYMBOL_NS_GPL(dek_key_dump_restore, DEK_REQ_TEST);

/* ---------------------------------------------------------------------- */
/* Personas, as the provisioning device (and a test module) change them. */

/* Whether |userid| may be added: 0, -EEXIST or -ENOSPC. */
static int dek_persona_room(s32 userid)
{
	if (dek_find(userid))
		return -EEXIST;
	if (dek_persona_count >= DEK_MAX_PERSONAS)
		return -ENOSPC;
	return 0;
}

/* Checks KEK records for a persona: types 13 to 16 in order, lengths. */
static int dek_check_keks(const struct dek_kek keks[DEK_KEK_TYPES])
{
	int i;

	for (i = 0; i < DEK_KEK_TYPES; i++) {
		const struct dek_kek *k = &keks[i];

		if (k->type != DEK_KEK_TYPE_FIRST + i ||
		    k->len == 0 || k->len > DEK_KEK_MAXLEN)
			return -EINVAL;
	}
	return 0;
}

/* Copies a KEK record that passed dek_check_keks, the rest of buf zero. */
static void dek_copy_kek(struct dek_kek *to, const struct dek_kek *from)
{
	memset(to, 0, sizeof(*to));
	to->type = from->type;
	to->len = from->len;
	memcpy(to->buf, from->buf, from->len);
}

/* Whether two KEK records that passed dek_check_keks are the same key. */
static bool dek_same_kek(const struct dek_kek *a, const struct dek_kek *b)
{
	return a->type == b->type && a->len == b->len &&
	       !memcmp(a->buf, b->buf, a->len);
}

/* Clears the symmetric key and the private KEKs of |p|. */
static void dek_clear_secrets(struct dek_persona *p)
{
	memzero_explicit(p->sym, sizeof(p->sym));
	memzero_explicit(&p->keks[dek_kek_index(DEK_KEK_TYPE_DH_PRIV)],
			 sizeof(struct dek_kek));
	memzero_explicit(&p->keks[dek_kek_index(DEK_KEK_TYPE_P256_PRIV)],
			 sizeof(struct dek_kek));
}

int dek_persona_add(s32 userid, const u8 *sym,
		    const struct dek_kek keks[DEK_KEK_TYPES])
{
	struct dek_persona *p;
	int err, i;

	err = dek_check_keks(keks);
	if (err)
		return err;
	/* Refused before the transform is made. */
	down_read(&dek_personas_sem);
	err = dek_persona_room(userid);
	up_read(&dek_personas_sem);
	if (err)
		return err;

	p = kzalloc(sizeof(*p), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	p->userid = userid;
	memcpy(p->sym, sym, sizeof(p->sym));
	for (i = 0; i < DEK_KEK_TYPES; i++)
		dek_copy_kek(&p->keks[i], &keks[i]);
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
EXPORT_SYMBOL_NS_GPL(dek_persona_add, DEK_REQ_TEST);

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
EXPORT_SYMBOL_NS_GPL(dek_persona_remove, DEK_REQ_TEST);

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
EXPORT_SYMBOL_NS_GPL(dek_persona_remove_all, DEK_REQ_TEST);

int dek_persona_lock(s32 userid)
{
	struct crypto_aead *aead = NULL;
	struct dek_persona *p;

	down_write(&dek_personas_sem);
	p = dek_find(userid);
	if (p && !p->locked) {
		p->locked = true;
		dek_clear_secrets(p);
		aead = p->aead;
		p->aead = NULL;
	}
	up_write(&dek_personas_sem);
	/* Freeing a transform clears its key schedule. */
	if (aead)
		crypto_free_aead(aead);
	return p ? 0 : -ENOENT;
}
EXPORT_SYMBOL_NS_GPL(dek_persona_lock, DEK_REQ_TEST);

int dek_persona_unlock(s32 userid, const u8 *sym,
		       const struct dek_kek keks[DEK_KEK_TYPES])
{
	static const s32 priv[] = { DEK_KEK_TYPE_DH_PRIV,
				    DEK_KEK_TYPE_P256_PRIV };
	static const s32 pub[] = { DEK_KEK_TYPE_DH_PUB,
				   DEK_KEK_TYPE_P256_PUB };
	struct crypto_aead *aead;
	struct dek_persona *p;
	size_t i;
	int err;

	err = dek_check_keks(keks);
	if (err)
		return err;
	/* Made outside the lock; freed again when the unlock is refused. */
	aead = dek_new_aead(sym);
	if (IS_ERR(aead))
		return PTR_ERR(aead);

	down_write(&dek_personas_sem);
	p = dek_find(userid);
	if (!p) {
		err = -ENOENT;
	} else if (!p->locked) {
		err = -EALREADY;
	} else {
		for (i = 0; i < ARRAY_SIZE(pub) && !err; i++) {
			const size_t k = dek_kek_index(pub[i]);

			if (!dek_same_kek(&p->keks[k], &keks[k]))
				err = -EINVAL;
		}
	}
	if (!err) {
		memcpy(p->sym, sym, sizeof(p->sym));
		for (i = 0; i < ARRAY_SIZE(priv); i++) {
			const size_t k = dek_kek_index(priv[i]);

			dek_copy_kek(&p->keks[k], &keks[k]);
		}
		p->aead = aead;
		p->locked = false;
		aead = NULL;
	}
	up_write(&dek_personas_sem);
	if (aead)
		crypto_free_aead(aead);
	return err;
}
EXPORT_SYMBOL_NS_GPL(dek_persona_unlock, DEK_REQ_TEST);

/* ---------------------------------------------------------------------- */

/*
 * Everything that can fail but the registrations comes first; then dek_log
 * (its attribute is there when the device is announced), the provisioning
 * device, and /dev/dek_req last. None of the devices opens before the load
 * has completed, so a load that fails after a registration leaves no open
 * descriptor of a freed module behind, and no persona.
 */
static int __init dek_init(void)
{
	int err;

	err = dek_check_algorithms();
	if (err)
		return err;
	dek_set_dump_content(dek_dump_off, sizeof(dek_dump_off) - 1);
	err = misc_register(&dek_log_dev);
	if (err)
		goto fail;
	err = dek_persona_dev_register();
	if (err)
		goto fail_log;
	mutex_lock(&dek_dev_mutex);
	err = dek_req_register_locked();
	mutex_unlock(&dek_dev_mutex);
	if (err)
		goto fail_persona;
	/* Everything is in place before a device opens. */
	smp_store_release(&dek_load_done, true);
	pr_info("loaded\n");
	return 0;

fail_persona:
	dek_persona_dev_deregister();
fail_log:
	misc_deregister(&dek_log_dev);
fail:
	dek_persona_remove_all();
	memzero_explicit(dek_dump_content, sizeof(dek_dump_content));
	return err;
}

static void __exit dek_exit(void)
{
	dek_req_set_present(false);
	dek_persona_dev_deregister();
	misc_deregister(&dek_log_dev);
	dek_persona_remove_all();
	memzero_explicit(dek_dump_content, sizeof(dek_dump_content));
	pr_info("unloaded\n");
}

module_init(dek_init);
module_exit(dek_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Reference key driver: DEK wrapping and KEKs per persona");
