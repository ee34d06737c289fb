// SPDX-License-Identifier: Apache-2.0
// The wire protocol of the kernel key driver behind "/dev/dek_req": request
// codes and request records. The codes are fixed numbers shared with the
// driver and are never recomputed from the record sizes (their size fields
// say 4 for every record).

#ifndef ZUL_DRIVER_DEK_IOCTL_H_
#define ZUL_DRIVER_DEK_IOCTL_H_

#include <stddef.h>
#include <stdint.h>

#include "zul_crypto.h"

namespace zul {

inline constexpr char kDekDevicePath[] = "/dev/dek_req";

inline constexpr unsigned long DEK_ENCRYPT_DEK = 0x40047702UL;
inline constexpr unsigned long DEK_DECRYPT_DEK = 0x80047703UL;
inline constexpr unsigned long DEK_GET_KEK = 0x40047709UL;
inline constexpr unsigned long DEK_IS_KEK_AVAIL = 0x4004770BUL;

struct dek_arg_get_kek {
  int32_t userid;    // in
  int32_t kek_type;  // in
  _kek kek;          // out
};

// Shared by DEK_ENCRYPT_DEK and DEK_DECRYPT_DEK; both records travel in
// both directions.
struct dek_arg_crypt_dek {
  int32_t userid;
  _key dek;
  _key edek;
};

struct dek_arg_is_kek_avail {
  int32_t userid;    // in
  int32_t kek_type;  // in
  int32_t avail;     // in: 0; out: the driver's answer
};

static_assert(sizeof(dek_arg_get_kek) == 532 &&
                  offsetof(dek_arg_get_kek, kek) == 8,
              "dek_arg_get_kek layout");
static_assert(sizeof(dek_arg_crypt_dek) == 820 &&
                  offsetof(dek_arg_crypt_dek, dek) == 4 &&
                  offsetof(dek_arg_crypt_dek, edek) == 412,
              "dek_arg_crypt_dek layout");
static_assert(sizeof(dek_arg_is_kek_avail) == 12 &&
                  offsetof(dek_arg_is_kek_avail, avail) == 8,
              "dek_arg_is_kek_avail layout");

}  // namespace zul

#endif  // ZUL_DRIVER_DEK_IOCTL_H_
