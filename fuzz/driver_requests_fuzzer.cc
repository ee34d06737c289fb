// The driver requests and the DEK entry points above them, with the
// emulated driver answering arbitrary bytes and results.
//
// Input: operation byte (zul_drv_get_kek, zul_drv_encrypt_dek,
// zul_drv_decrypt_dek, zul_drv_is_kek_avail, encrypt_dek, decrypt_edek,
// is_kek_available), descriptor byte (high bit: a negative descriptor),
// userid, KEK type, the caller's two records (408 bytes each; for
// zul_drv_get_kek the first 524 bytes make the KEK record), the driver's
// result byte and errno byte, and the bytes the driver writes over the
// whole request record.
//
// Properties, for every answer:
// - a negative descriptor: -1, no request, no log line, records untouched;
// - otherwise one request with the operation's code, carrying the userid,
//   the KEK type, the caller's whole DEK (wrap) or wrapped DEK (unwrap) and
//   avail 0;
// - a result of 0: the caller's records receive exactly the answered out
//   fields (an unwrap through decrypt_edek with type 0), the availability
//   answer is returned unchanged, encrypt_dek returns the answered type
//   when it is not negative and -1 with its line otherwise, nothing else is
//   logged;
// - any other result: -1 (is_kek_avail: 0), the caller's records untouched
//   (decrypt_edek: the DEK record all zero), and exactly the lines the
//   errno calls for, naming the userid the answer left in the record;
// - the entry points refuse a DEK that is not type 0 with len 1..400 and a
//   wrapped DEK of len 0 before any request.

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "driver/dek_ioctl.h"
#include "fake_driver/fake_driver.h"
#include "log_capture.h"
#include "support/fuzz_support.h"
#include "support/log_check.h"

namespace {

using zul_fuzz::Bytes;
using zul_fuzz::Guarded;

enum Op {
  kGetKek,
  kEncrypt,
  kDecrypt,
  kAvail,
  kEncryptDek,
  kDecryptEdek,
  kAvailable,
  kOps
};

zul_test::LogCapture* g_log;
_ZUL_CRYPTO* g_ctx;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  ZUL_FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) < sizeof(buf),
                 "expected log line does not fit its buffer");
  return buf;
}

// The line a failed request of |code| logs for |err|, naming |userid|.
std::string driver_line(unsigned long code, int err, int32_t userid) {
  if (err == ENOENT) return format("    Persona does not exist, id %d", userid);
  if (code == zul::DEK_ENCRYPT_DEK && err == EIO)
    return "    sym-key unavailable, try again";
  const char* e = strerror(err);
  switch (code) {
    case zul::DEK_GET_KEK:
      return format("    Error: ioctl(%d, DEK_GET_KEK error - %d, %s", userid,
                    err, e);
    case zul::DEK_ENCRYPT_DEK:
      return format("    Error: ioctl(%d, DEK_ENCRYPT_DEK error - %d, %s",
                    userid, err, e);
    case zul::DEK_DECRYPT_DEK:
      return format(
          "    Error: ioctl(%d, DEK_DECRYPT_DEK) error - %d, %s [retry:%d]",
          userid, err, e, 1);
    default:
      return format("    Error: ioctl(%d, DEK_IS_KEK_AVAIL error - %d, %s",
                    userid, err, e);
  }
}

unsigned long code_of(int op) {
  switch (op) {
    case kGetKek:
      return zul::DEK_GET_KEK;
    case kEncrypt:
    case kEncryptDek:
      return zul::DEK_ENCRYPT_DEK;
    case kDecrypt:
    case kDecryptEdek:
      return zul::DEK_DECRYPT_DEK;
    default:
      return zul::DEK_IS_KEK_AVAIL;
  }
}

size_t record_size(unsigned long code) {
  return code == zul::DEK_GET_KEK       ? sizeof(zul::dek_arg_get_kek)
         : code == zul::DEK_IS_KEK_AVAIL ? sizeof(zul::dek_arg_is_kek_avail)
                                        : sizeof(zul::dek_arg_crypt_dek);
}

void expect_lines(const std::vector<std::string>& want) {
  ZUL_FUZZ_CHECK(g_log->texts() == want, "log lines differ from the expected");
  for (const zul_test::LogLine& l : g_log->lines())
    ZUL_FUZZ_CHECK(l.priority == 4 && l.tag == "ZUL.CRYPTO",
                   "log line not INFO under ZUL.CRYPTO");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zul_fake::reset();
  g_ctx = new_ZUL_CRYPTO(0);
  if (!g_ctx) abort();
  g_log = new zul_test::LogCapture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zul_fuzz::Input in(data, size);
  const int op = in.u8() % kOps;
  const uint8_t fd_byte = in.u8();
  const bool negative_fd = fd_byte & 0x80;
  const int fd = negative_fd ? -1 - (fd_byte & 0x7F) : g_ctx->fd;
  const int32_t userid = static_cast<int32_t>(in.u32());
  const int32_t kek_type = static_cast<int32_t>(in.u32());
  Guarded<_key> a, b;
  Guarded<_kek> kek;
  Bytes ab = in.bytes(sizeof(_key)), bb = in.bytes(sizeof(_key));
  a.assign(ab);
  b.assign(bb);
  Bytes kb = ab;
  kb.insert(kb.end(), bb.begin(), bb.end());
  kek.assign(kb);
  const uint8_t result_byte = in.u8();
  const int result = result_byte < 160   ? 0
                     : result_byte < 224 ? -1
                                         : static_cast<int8_t>(result_byte);
  const int err = in.u8();
  const unsigned long code = code_of(op);
  const Bytes answer = in.bytes(record_size(code));

  const _ZUL_CRYPTO saved_ctx = *g_ctx;
  g_ctx->userid = userid;
  g_ctx->fd = fd;
  const Bytes a_before = a.snapshot(), b_before = b.snapshot(),
              kek_before = kek.snapshot();
  // Entry-point checks made before any request.
  bool refused = false;
  if (op == kEncryptDek)
    refused = a->type != DEK_TYPE_PLAIN || a->len - 1u > DEK_MAXLEN - 1u;
  if (op == kDecryptEdek) refused = a->len == 0;

  zul_fake::clear_requests();
  zul_fake::answer_next(result, err, answer);
  g_log->clear();
  int r = 0;
  switch (op) {
    case kGetKek:
      r = zul_drv_get_kek(fd, userid, kek_type, kek.get());
      break;
    case kEncrypt:
      r = zul_drv_encrypt_dek(fd, userid, a.get(), b.get());
      break;
    case kDecrypt:
      r = zul_drv_decrypt_dek(fd, userid, a.get(), b.get());
      break;
    case kAvail:
      r = zul_drv_is_kek_avail(fd, userid, kek_type);
      break;
    case kEncryptDek:
      r = encrypt_dek(g_ctx, a.get(), b.get());
      break;
    case kDecryptEdek:
      r = decrypt_edek(g_ctx, a.get(), static_cast<int>(kek_type), b.get());
      break;
    case kAvailable:
      r = is_kek_available(g_ctx, kek_type);
      break;
  }
  const std::vector<zul_fake::Request> reqs = zul_fake::requests();
  zul_fake::clear_requests();
  zul_fuzz::count_call(!refused && !negative_fd && result == 0);
  *g_ctx = saved_ctx;

  const bool untouched = zul_fuzz::same_record(a.bytes(), a_before) &&
                         zul_fuzz::same_record(b.bytes(), b_before) &&
                         zul_fuzz::same_record(kek.bytes(), kek_before);
  if (refused) {
    ZUL_FUZZ_CHECK(r == -1 && reqs.empty() && untouched,
                   "an entry point passed a refused record to the driver");
    if (op == kEncryptDek) {
      expect_lines({format("%s :Invalid dek > len : %d, type : %d \n",
                           "encryptDEK", static_cast<int>(a->len),
                           static_cast<int>(a->type)),
                    format("%s failed \n", "encrypt_dek")});
    } else {
      expect_lines({format("%s err :: invalid edek->len [%d]\n",
                           "decryptEDEK", 0),
                    format("%s failed \n", "decrypt_edek")});
    }
    return 0;
  }
  if (negative_fd) {
    ZUL_FUZZ_CHECK(r == -1, "a negative descriptor did not give -1");
    ZUL_FUZZ_CHECK(reqs.empty(), "a request on a negative descriptor");
    if (op == kDecryptEdek) {
      // The unwrap entry point's failure path zeroes the DEK record.
      ZUL_FUZZ_CHECK(zul_fuzz::same_record(a.bytes(), a_before),
                     "negative descriptor: wrapped record changed");
      for (size_t i = 0; i < sizeof(_key); ++i)
        ZUL_FUZZ_CHECK(b.bytes()[i] == 0, "failed unwrap: DEK not zeroed");
      expect_lines({format("%s failed (dek_type:%d)\n", "decryptEDEK",
                           static_cast<int>(a->type)),
                    format("%s failed \n", "decrypt_edek")});
    } else {
      ZUL_FUZZ_CHECK(untouched, "negative descriptor: records changed");
      if (op == kEncryptDek)
        expect_lines({format("%s failed \n", "encrypt_dek")});
      else
        expect_lines({});
    }
    return 0;
  }

  ZUL_FUZZ_CHECK(reqs.size() == 1 && reqs[0].code == code,
                 "not exactly one request with the operation's code");
  const Bytes& sent = reqs[0].bytes;
  ZUL_FUZZ_CHECK(sent.size() == record_size(code), "request record size");
  ZUL_FUZZ_CHECK(static_cast<int32_t>(zul_fuzz::le32(sent.data())) == userid,
                 "request did not carry the userid");
  if (code == zul::DEK_GET_KEK || code == zul::DEK_IS_KEK_AVAIL) {
    ZUL_FUZZ_CHECK(
        static_cast<int32_t>(zul_fuzz::le32(sent.data() + 4)) == kek_type,
        "request did not carry the KEK type");
  }
  if (code == zul::DEK_IS_KEK_AVAIL)
    ZUL_FUZZ_CHECK(zul_fuzz::le32(sent.data() + 8) == 0, "avail not sent as 0");
  if (code == zul::DEK_ENCRYPT_DEK)
    ZUL_FUZZ_CHECK(memcmp(sent.data() + 4, a_before.data(), 408) == 0,
                   "request did not carry the whole DEK record");
  if (code == zul::DEK_DECRYPT_DEK)
    ZUL_FUZZ_CHECK(memcmp(sent.data() + 412, a_before.data(), 408) == 0,
                   "request did not carry the whole wrapped record");

  const int32_t answered_userid =
      static_cast<int32_t>(zul_fuzz::le32(answer.data()));
  if (result != 0) {
    std::vector<std::string> want = {driver_line(code, err, answered_userid)};
    if (op == kAvail || op == kAvailable) {
      ZUL_FUZZ_CHECK(r == 0, "failed availability request not 0");
    } else {
      ZUL_FUZZ_CHECK(r == -1, "failed request not -1");
    }
    if (op == kDecryptEdek) {
      ZUL_FUZZ_CHECK(zul_fuzz::same_record(a.bytes(), a_before),
                     "failed unwrap changed the wrapped record");
      for (size_t i = 0; i < sizeof(_key); ++i)
        ZUL_FUZZ_CHECK(b.bytes()[i] == 0, "failed unwrap: DEK not zeroed");
      want.push_back(format("%s failed (dek_type:%d)\n", "decryptEDEK",
                            static_cast<int>(a->type)));
      want.push_back(format("%s failed \n", "decrypt_edek"));
    } else {
      ZUL_FUZZ_CHECK(untouched, "a failed request changed the records");
      if (op == kEncryptDek) want.push_back(format("%s failed \n", "encrypt_dek"));
    }
    expect_lines(want);
    return 0;
  }

  // The driver answered success.
  const uint8_t* ans = answer.data();
  std::vector<std::string> want;
  switch (code) {
    case zul::DEK_GET_KEK:
      ZUL_FUZZ_CHECK(r == 0 && memcmp(kek.get(), ans + 8, 524) == 0,
                     "KEK record is not the answered kek field");
      break;
    case zul::DEK_IS_KEK_AVAIL:
      ZUL_FUZZ_CHECK(r == static_cast<int32_t>(zul_fuzz::le32(ans + 8)),
                     "availability not the answered avail field");
      break;
    case zul::DEK_ENCRYPT_DEK: {
      ZUL_FUZZ_CHECK(memcmp(a.get(), ans + 4, 408) == 0 &&
                         memcmp(b.get(), ans + 412, 408) == 0,
                     "records are not the answered dek and edek fields");
      const int32_t type = static_cast<int32_t>(zul_fuzz::le32(ans + 412));
      if (op == kEncrypt) {
        ZUL_FUZZ_CHECK(r == 0, "successful wrap request not 0");
      } else if (type >= 0) {
        ZUL_FUZZ_CHECK(r == type, "encrypt_dek not the answered type");
      } else {
        ZUL_FUZZ_CHECK(r == -1, "negative answered type not -1");
        want.push_back(format("%s failed \n", "encrypt_dek"));
      }
      break;
    }
    case zul::DEK_DECRYPT_DEK: {
      // zul_drv_decrypt_dek(edek = a, dek = b); decrypt_edek(edek = a,
      // dek = b) as well.
      ZUL_FUZZ_CHECK(r == 0, "successful unwrap request not 0");
      ZUL_FUZZ_CHECK(memcmp(a.get(), ans + 412, 408) == 0,
                     "wrapped record is not the answered edek field");
      if (op == kDecrypt) {
        ZUL_FUZZ_CHECK(memcmp(b.get(), ans + 4, 408) == 0,
                       "DEK record is not the answered dek field");
      } else {
        ZUL_FUZZ_CHECK(b->type == DEK_TYPE_PLAIN &&
                           memcmp(b.bytes() + 4, ans + 8, 404) == 0,
                       "unwrapped DEK is not the answer with type 0");
      }
      break;
    }
  }
  expect_lines(want);
  return 0;
}
