// SPDX-License-Identifier: Apache-2.0
// The four requests to the kernel key driver behind "/dev/dek_req".
//
// Each request fills a local request record, issues exactly one ioctl with
// the record's address, copies the driver's answer back only when the ioctl
// returned exactly 0, and logs one line on failure. The records of the key
// requests hold key material, so they live in zul::Wiped and are wiped on
// every path once the request is over. No heap memory is used.

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>

#include "common/log.h"
#include "common/wipe.h"
#include "driver/dek_ioctl.h"
#include "zul_crypto.h"

namespace {

enum class Request { kGetKek, kEncryptDek, kDecryptDek, kIsKekAvail };

// The result of one ioctl: |ok| only for a result of exactly 0; |err| is
// errno as it stood straight after the call (meaningless when ok).
struct Outcome {
  bool ok;
  int err;
};

// Issues |code| on |fd| with the address of |record|. No retry.
template <typename Record>
Outcome issue(int fd, unsigned long code, Record* record) {
  const int result = ioctl(fd, code, record);
  const int err = errno;
  return Outcome{result == 0, err};
}

// Logs the one failure line of |request|. |userid| is the record's userid
// field as it stands after the call.
void log_failure(Request request, int32_t userid, int err) {
  if (err == ENOENT) {
    zul::log_info("    Persona does not exist, id %d", userid);
    return;
  }
  switch (request) {
    case Request::kGetKek:
      zul::log_info("    Error: ioctl(%d, DEK_GET_KEK error - %d, %s", userid,
                    err, strerror(err));
      return;
    case Request::kEncryptDek:
      if (err == EIO) {
        zul::log_info("    sym-key unavailable, try again");
        return;
      }
      zul::log_info("    Error: ioctl(%d, DEK_ENCRYPT_DEK error - %d, %s",
                    userid, err, strerror(err));
      return;
    case Request::kDecryptDek:
      zul::log_info(
          "    Error: ioctl(%d, DEK_DECRYPT_DEK) error - %d, %s [retry:%d]",
          userid, err, strerror(err), 1);
      return;
    case Request::kIsKekAvail:
      zul::log_info("    Error: ioctl(%d, DEK_IS_KEK_AVAIL error - %d, %s",
                    userid, err, strerror(err));
      return;
  }
}

// Runs DEK_ENCRYPT_DEK or DEK_DECRYPT_DEK: |in| is copied into the record's
// |in_field| before the call; on success the record's dek field goes to
// |dek| and then its edek field to |edek|. Returns 0 or -1.
int crypt_dek(int fd, int userid, Request request, unsigned long code,
              _key zul::dek_arg_crypt_dek::*in_field, const _key* in, _key* dek,
              _key* edek) {
  zul::Wiped<zul::dek_arg_crypt_dek> record;
  record->userid = userid;
  memcpy(&((*record).*in_field), in, sizeof(_key));
  const Outcome outcome = issue(fd, code, record.get());
  if (!outcome.ok) {
    log_failure(request, record->userid, outcome.err);
    return -1;
  }
  memcpy(dek, &record->dek, sizeof(_key));
  memcpy(edek, &record->edek, sizeof(_key));
  return 0;
}

}  // namespace

int zul_drv_get_kek(int fd, int userid, int kek_type, _kek* kek) {
  if (fd < 0) return -1;
  zul::Wiped<zul::dek_arg_get_kek> record;
  record->userid = userid;
  record->kek_type = kek_type;
  const Outcome outcome = issue(fd, zul::DEK_GET_KEK, record.get());
  if (!outcome.ok) {
    log_failure(Request::kGetKek, record->userid, outcome.err);
    return -1;
  }
  memcpy(kek, &record->kek, sizeof(_kek));
  return 0;
}

int zul_drv_encrypt_dek(int fd, int userid, _key* dek, _key* edek) {
  if (fd < 0) return -1;
  return crypt_dek(fd, userid, Request::kEncryptDek, zul::DEK_ENCRYPT_DEK,
                   &zul::dek_arg_crypt_dek::dek, dek, dek, edek);
}

int zul_drv_decrypt_dek(int fd, int userid, _key* edek, _key* dek) {
  if (fd < 0) return -1;
  return crypt_dek(fd, userid, Request::kDecryptDek, zul::DEK_DECRYPT_DEK,
                   &zul::dek_arg_crypt_dek::edek, edek, dek, edek);
}

int zul_drv_is_kek_avail(int fd, int userid, int kek_type) {
  if (fd < 0) return -1;
  // Holds no key material: nothing to wipe.
  zul::dek_arg_is_kek_avail record = {userid, kek_type, 0};
  const Outcome outcome = issue(fd, zul::DEK_IS_KEK_AVAIL, &record);
  if (!outcome.ok) {
    log_failure(Request::kIsKekAvail, record.userid, outcome.err);
    return 0;
  }
  return record.avail;
}
