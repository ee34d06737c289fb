// SPDX-License-Identifier: Apache-2.0
// The kernel path's four requests made bare, what the library's requests
// are measured against: one zeroed record, one ioctl on |fd|, the answer
// copied out. Each returns whether the ioctl returned 0 (and, for
// DEK_IS_KEK_AVAIL, whether the key is there).

#ifndef ZUL_BENCH_BARE_REQUESTS_H_
#define ZUL_BENCH_BARE_REQUESTS_H_

#include <string.h>
#include <sys/ioctl.h>

#include "driver/dek_ioctl.h"
#include "zul_crypto.h"

namespace zul_bench {

// DEK_ENCRYPT_DEK or DEK_DECRYPT_DEK (|code|) with |in| in the record's
// |in_field|; the record's dek and edek come back in |dek| and |edek|.
inline bool bare_crypt(int fd, unsigned long code, int userid,
                       _key zul::dek_arg_crypt_dek::*in_field, const _key& in,
                       _key* dek, _key* edek) {
  zul::dek_arg_crypt_dek rec;
  memset(&rec, 0, sizeof(rec));
  rec.userid = userid;
  rec.*in_field = in;
  if (ioctl(fd, code, &rec) != 0) return false;
  *dek = rec.dek;
  *edek = rec.edek;
  return true;
}

// DEK_ENCRYPT_DEK of |*dek|.
inline bool bare_encrypt(int fd, int userid, _key* dek, _key* edek) {
  return bare_crypt(fd, zul::DEK_ENCRYPT_DEK, userid,
                    &zul::dek_arg_crypt_dek::dek, *dek, dek, edek);
}

// DEK_DECRYPT_DEK of |*edek|.
inline bool bare_decrypt(int fd, int userid, _key* edek, _key* dek) {
  return bare_crypt(fd, zul::DEK_DECRYPT_DEK, userid,
                    &zul::dek_arg_crypt_dek::edek, *edek, dek, edek);
}

// DEK_GET_KEK of |kek_type| into |kek|.
inline bool bare_get_kek(int fd, int userid, int kek_type, _kek* kek) {
  zul::dek_arg_get_kek rec;
  memset(&rec, 0, sizeof(rec));
  rec.userid = userid;
  rec.kek_type = kek_type;
  if (ioctl(fd, zul::DEK_GET_KEK, &rec) != 0) return false;
  *kek = rec.kek;
  return true;
}

// DEK_IS_KEK_AVAIL of |kek_type|: true when the request succeeded and the
// key is available.
inline bool bare_is_kek_avail(int fd, int userid, int kek_type) {
  zul::dek_arg_is_kek_avail rec = {userid, kek_type, 0};
  return ioctl(fd, zul::DEK_IS_KEK_AVAIL, &rec) == 0 && rec.avail == 1;
}

}  // namespace zul_bench

#endif  // ZUL_BENCH_BARE_REQUESTS_H_
