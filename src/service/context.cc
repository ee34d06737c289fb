// SPDX-License-Identifier: Apache-2.0
// The client context: a persona id bound to an open descriptor of the key
// device and to the ECDH operations descriptor.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/log.h"
#include "common/wipe.h"
#include "driver/dek_ioctl.h"
#include "zul_crypto.h"

// The one operations descriptor; every context points at it.
const _crypto_ops ecdh_ops = {"ECDH", 2, ecdh_encryptDEK, ecdh_decryptEDEK,
                              ecdh_deriveSS};

namespace {

// Opens the key device close-on-exec: the descriptor carries the persona's
// key operations and must not leak into programs the caller executes. A
// caller started with a standard stream closed would get the device as
// descriptor 0, 1 or 2, where code that uses that stream would reach it and
// free_ZUL_CRYPTO would leave it open (it closes descriptors above 0 only),
// so such a descriptor is moved above 2. Returns the descriptor, or -1 with
// errno set and nothing left open.
int open_device() {
  const int fd = open(zul::kDekDevicePath, O_RDWR | O_CLOEXEC);
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  (void)close(fd);
  errno = err;
  return moved;
}

}  // namespace

_ZUL_CRYPTO* new_ZUL_CRYPTO(int userid) {
  _ZUL_CRYPTO* ctx = static_cast<_ZUL_CRYPTO*>(malloc(sizeof(_ZUL_CRYPTO)));
  if (ctx == nullptr) {
    zul::log_info("%s failed\n", "new_ZUL_CRYPTO");
    return nullptr;
  }
  memset(ctx, 0, sizeof(*ctx));
  ctx->userid = userid;
  const int fd = open_device();
  if (fd < 0) {
    const int err = errno;
    zul::log_info("%s : open(%s) failed - %s", "zul_open_req_drv",
                  zul::kDekDevicePath, strerror(err));
    free(ctx);
    zul::log_info("%s failed\n", "new_ZUL_CRYPTO");
    return nullptr;
  }
  ctx->fd = fd;
  ctx->ops = &ecdh_ops;
  return ctx;
}

void free_ZUL_CRYPTO(_ZUL_CRYPTO* ctx) {
  if (ctx == nullptr) return;
  // Descriptors 0 and below are left alone.
  if (ctx->fd >= 1) (void)close(ctx->fd);
  zul::wipe_object(*ctx);
  free(ctx);
}

int is_flg_set(_ZUL_CRYPTO* ctx, int flag) {
  const uint32_t bits = static_cast<uint32_t>(flag);
  return (ctx->flags & bits) == bits ? 1 : 0;
}

int is_kek_available(_ZUL_CRYPTO* ctx, int kek_type) {
  return zul_drv_is_kek_avail(ctx->fd, ctx->userid, kek_type);
}
