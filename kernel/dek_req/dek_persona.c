// SPDX-License-Identifier: GPL-2.0
/*
 * /dev/dek_persona: how the system gives the driver a persona's keys. When
 * a user unlocks, the system (which keeps the private KEKs sealed under
 * the user's credential) installs them with the symmetric key; when the
 * user locks, it takes the symmetric key and the private KEKs away again,
 * and the driver clears its copies. Nothing installed here is ever read
 * back through this device: it has no read, and every request only takes
 * a record in. The node is 0600 and opening it takes CAP_SYS_ADMIN, so a
 * descriptor passed on keeps the rights of the one who opened it.
 *
 * Records are copied into zeroed kernel memory, used, cleared and freed
 * before the request returns.
 */

#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include "dek_core.h"

static_assert(sizeof(struct dek_persona_keys) == DEK_PERSONA_KEYS_SIZE);

/* ADD or UNLOCK from the record at |uarg|. */
static int dek_persona_keys_request(unsigned int code, void __user *uarg)
{
	struct dek_persona_keys *in;
	int err;

	in = kzalloc(sizeof(*in), GFP_KERNEL);
	if (!in)
		return -ENOMEM;
	err = copy_from_user(in, uarg, sizeof(*in)) ? -EFAULT : 0;
	if (!err && in->flags)
		err = -EINVAL;
	if (!err && code == DEK_PERSONA_ADD)
		err = dek_persona_add(in->userid, in->sym, in->keks);
	else if (!err)
		err = dek_persona_unlock(in->userid, in->sym, in->keks);
	kfree_sensitive(in);
	return err;
}

static long dek_persona_ioctl(struct file *file, unsigned int code,
			      unsigned long arg)
{
	void __user *uarg = (void __user *)arg;
	s32 userid;

	switch (code) {
	case DEK_PERSONA_ADD:
	case DEK_PERSONA_UNLOCK:
		return dek_persona_keys_request(code, uarg);
	case DEK_PERSONA_LOCK:
		if (get_user(userid, (s32 __user *)uarg))
			return -EFAULT;
		return dek_persona_lock(userid);
	case DEK_PERSONA_REMOVE:
		if (get_user(userid, (s32 __user *)uarg))
			return -EFAULT;
		return dek_persona_remove(userid);
	default:
		return -ENOTTY;
	}
}

static int dek_persona_open(struct inode *inode, struct file *file)
{
	if (!dek_loaded())
		return -ENODEV;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

static const struct file_operations dek_persona_fops = {
	.owner = THIS_MODULE,
	.open = dek_persona_open,
	.unlocked_ioctl = dek_persona_ioctl,
	/* The records hold no pointers: 32-bit callers use the same code. */
	.compat_ioctl = compat_ptr_ioctl,
	.llseek = noop_llseek,
};

static struct miscdevice dek_persona_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "dek_persona",
	.fops = &dek_persona_fops,
	.mode = 0600,
};

int dek_persona_dev_register(void)
{
	return misc_register(&dek_persona_dev);
}

void dek_persona_dev_deregister(void)
{
	misc_deregister(&dek_persona_dev);
}
