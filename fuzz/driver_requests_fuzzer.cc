// SPDX-License-Identifier: Apache-2.0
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
//   (decrypt_edek: the DEK record all zero), and exactly the lines of the
//   table below for the errno, naming the userid the answer left in the
//   record;
// - the entry points refuse a DEK that is not type 0 with len 1..400 and a
//   wrapped DEK of len 0 before any request.

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "driver/dek_ioctl.h"
#include "emulator/emulator.h"
#include "support/fuzz_support.h"
#include "support/log_capture.h"
#include "support/log_check.h"

namespace {

using zul_fuzz::Bytes;
using zul_fuzz::Guarded;
using Lines = std::vector<std::string>;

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

// The log contract's failure lines of a request, as a fixed table: a
// missing persona and a wrap refused for a locked key have lines of their
// own; any other errno gives "    Error: ioctl(<userid>, <label> - <errno>,
// <strerror>" and the request's suffix.
constexpr char kNoPersona[] = "    Persona does not exist, id ";
constexpr char kKeyLocked[] = "    sym-key unavailable, try again";
struct ErrorLine {
  unsigned long code;
  const char* label;
  const char* suffix;
};
constexpr ErrorLine kErrorLines[] = {
    {zul::DEK_GET_KEK, "DEK_GET_KEK error", ""},
    {zul::DEK_ENCRYPT_DEK, "DEK_ENCRYPT_DEK error", ""},
    {zul::DEK_DECRYPT_DEK, "DEK_DECRYPT_DEK) error", " [retry:1]"},
    {zul::DEK_IS_KEK_AVAIL, "DEK_IS_KEK_AVAIL error", ""},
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

// The failure line of a request of |code| answered with |err|.
std::string failure_line(unsigned long code, int err, int32_t userid) {
  if (err == ENOENT) return kNoPersona + std::to_string(userid);
  if (code == zul::DEK_ENCRYPT_DEK && err == EIO) return kKeyLocked;
  for (const ErrorLine& row : kErrorLines) {
    if (row.code != code) continue;
    return "    Error: ioctl(" + std::to_string(userid) + ", " + row.label +
           " - " + std::to_string(err) + ", " + strerror(err) + row.suffix;
  }
  ZUL_FUZZ_CHECK(false, "a request without a failure line");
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
  return code == zul::DEK_GET_KEK        ? sizeof(zul::dek_arg_get_kek)
         : code == zul::DEK_IS_KEK_AVAIL ? sizeof(zul::dek_arg_is_kek_avail)
                                         : sizeof(zul::dek_arg_crypt_dek);
}

void expect_lines(const Lines& want) {
  ZUL_FUZZ_CHECK(g_log->texts() == want, "log lines differ from the expected");
  for (const zul_test::LogLine& l : g_log->lines())
    ZUL_FUZZ_CHECK(l.priority == 4 && l.tag == "ZUL.CRYPTO",
                   "log line not INFO under ZUL.CRYPTO");
}

// ---------------------------------------------------------------------------
// Decoding an input.

struct Case {
  int op;
  bool negative_fd;
  int fd;
  int32_t userid;
  int32_t kek_type;
  Bytes a_bytes, b_bytes;  // the caller's two records
  int result;              // what the driver returns
  int err;                 // and the errno it sets
  unsigned long code;
  Bytes answer;  // what the driver writes over the request record
};

Case decode(const uint8_t* data, size_t size) {
  zul_fuzz::Input in(data, size);
  Case c;
  c.op = in.u8() % kOps;
  const uint8_t fd_byte = in.u8();
  c.negative_fd = (fd_byte & 0x80) != 0;
  c.fd = c.negative_fd ? -1 - (fd_byte & 0x7F) : g_ctx->fd;
  c.userid = static_cast<int32_t>(in.u32());
  c.kek_type = static_cast<int32_t>(in.u32());
  c.a_bytes = in.bytes(sizeof(_key));
  c.b_bytes = in.bytes(sizeof(_key));
  const uint8_t result_byte = in.u8();
  c.result = result_byte < 160   ? 0
             : result_byte < 224 ? -1
                                 : static_cast<int8_t>(result_byte);
  c.err = in.u8();
  c.code = code_of(c.op);
  c.answer = in.bytes(record_size(c.code));
  return c;
}

// ---------------------------------------------------------------------------
// Running it.

// The caller's records, each in a heap block of exactly its size.
struct Records {
  Guarded<_key> a, b;
  Guarded<_kek> kek;
  Bytes a_before, b_before, kek_before;

  explicit Records(const Case& c) {
    a.assign(c.a_bytes);
    b.assign(c.b_bytes);
    Bytes kb = c.a_bytes;
    kb.insert(kb.end(), c.b_bytes.begin(), c.b_bytes.end());
    kek.assign(kb);
    a_before = a.snapshot();
    b_before = b.snapshot();
    kek_before = kek.snapshot();
  }
  bool untouched() const {
    return zul_fuzz::same_record(a.bytes(), a_before) &&
           zul_fuzz::same_record(b.bytes(), b_before) &&
           zul_fuzz::same_record(kek.bytes(), kek_before);
  }
};

struct Outcome {
  int r = 0;
  std::vector<zul_control::Request> requests;
};

int call(const Case& c, Records& rec) {
  switch (c.op) {
    case kGetKek:
      return zul_drv_get_kek(c.fd, c.userid, c.kek_type, rec.kek.get());
    case kEncrypt:
      return zul_drv_encrypt_dek(c.fd, c.userid, rec.a.get(), rec.b.get());
    case kDecrypt:
      return zul_drv_decrypt_dek(c.fd, c.userid, rec.a.get(), rec.b.get());
    case kAvail:
      return zul_drv_is_kek_avail(c.fd, c.userid, c.kek_type);
    case kEncryptDek:
      return encrypt_dek(g_ctx, rec.a.get(), rec.b.get());
    case kDecryptEdek:
      return decrypt_edek(g_ctx, rec.a.get(), c.kek_type, rec.b.get());
    default:
      return is_kek_available(g_ctx, c.kek_type);
  }
}

// Runs the case with the driver set to answer it, on the shared context
// pointed at the case's descriptor and userid.
Outcome run(const Case& c, Records& rec, bool refused) {
  const _ZUL_CRYPTO saved_ctx = *g_ctx;
  g_ctx->userid = c.userid;
  g_ctx->fd = c.fd;
  zul_control::clear_requests();
  zul_control::answer_next(c.result, c.err, c.answer);
  g_log->clear();
  Outcome out;
  out.r = call(c, rec);
  out.requests = zul_control::requests();
  zul_control::clear_requests();
  zul_fuzz::count_call(!refused && !c.negative_fd && c.result == 0);
  *g_ctx = saved_ctx;
  return out;
}

// ---------------------------------------------------------------------------
// Checking the outcome.

// Whether an entry point refuses the case before any request.
bool refused_by_entry_point(const Case& c, const _key& a) {
  if (c.op == kEncryptDek)
    return a.type != DEK_TYPE_PLAIN || a.len - 1u > DEK_MAXLEN - 1u;
  if (c.op == kDecryptEdek) return a.len == 0;
  return false;
}

// decrypt_edek's failure path: the wrapped record as it came, the DEK
// record all zero, and its two lines after |first|.
void check_failed_unwrap_entry(const Records& rec, Lines want) {
  ZUL_FUZZ_CHECK(zul_fuzz::same_record(rec.a.bytes(), rec.a_before),
                 "failed unwrap changed the wrapped record");
  for (size_t i = 0; i < sizeof(_key); ++i)
    ZUL_FUZZ_CHECK(rec.b.bytes()[i] == 0, "failed unwrap: DEK not zeroed");
  want.push_back(format("%s failed (dek_type:%d)\n", "decryptEDEK",
                        static_cast<int>(rec.a->type)));
  want.push_back(format("%s failed \n", "decrypt_edek"));
  expect_lines(want);
}

void check_refused(const Case& c, const Records& rec, const Outcome& out) {
  ZUL_FUZZ_CHECK(out.r == -1 && out.requests.empty() && rec.untouched(),
                 "an entry point passed a refused record to the driver");
  if (c.op == kEncryptDek) {
    expect_lines(
        {format("%s :Invalid dek > len : %d, type : %d \n", "encryptDEK",
                static_cast<int>(rec.a->len), static_cast<int>(rec.a->type)),
         format("%s failed \n", "encrypt_dek")});
  } else {
    expect_lines(
        {format("%s err :: invalid edek->len [%d]\n", "decryptEDEK", 0),
         format("%s failed \n", "decrypt_edek")});
  }
}

void check_negative_fd(const Case& c, const Records& rec, const Outcome& out) {
  ZUL_FUZZ_CHECK(out.r == -1, "a negative descriptor did not give -1");
  ZUL_FUZZ_CHECK(out.requests.empty(), "a request on a negative descriptor");
  if (c.op == kDecryptEdek) {
    check_failed_unwrap_entry(rec, {});
    return;
  }
  ZUL_FUZZ_CHECK(rec.untouched(), "negative descriptor: records changed");
  if (c.op == kEncryptDek) {
    expect_lines({format("%s failed \n", "encrypt_dek")});
  } else {
    expect_lines({});
  }
}

// The one request went out with the caller's values.
void check_request_sent(const Case& c, const Records& rec, const Outcome& out) {
  ZUL_FUZZ_CHECK(out.requests.size() == 1 && out.requests[0].code == c.code,
                 "not exactly one request with the operation's code");
  const Bytes& sent = out.requests[0].bytes;
  ZUL_FUZZ_CHECK(sent.size() == record_size(c.code), "request record size");
  ZUL_FUZZ_CHECK(static_cast<int32_t>(zul_fuzz::le32(sent.data())) == c.userid,
                 "request did not carry the userid");
  if (c.code == zul::DEK_GET_KEK || c.code == zul::DEK_IS_KEK_AVAIL) {
    ZUL_FUZZ_CHECK(
        static_cast<int32_t>(zul_fuzz::le32(sent.data() + 4)) == c.kek_type,
        "request did not carry the KEK type");
  }
  if (c.code == zul::DEK_IS_KEK_AVAIL)
    ZUL_FUZZ_CHECK(zul_fuzz::le32(sent.data() + 8) == 0, "avail not sent as 0");
  if (c.code == zul::DEK_ENCRYPT_DEK)
    ZUL_FUZZ_CHECK(memcmp(sent.data() + 4, rec.a_before.data(), 408) == 0,
                   "request did not carry the whole DEK record");
  if (c.code == zul::DEK_DECRYPT_DEK)
    ZUL_FUZZ_CHECK(memcmp(sent.data() + 412, rec.a_before.data(), 408) == 0,
                   "request did not carry the whole wrapped record");
}

void check_failed_request(const Case& c, const Records& rec,
                          const Outcome& out) {
  const int32_t answered_userid =
      static_cast<int32_t>(zul_fuzz::le32(c.answer.data()));
  const Lines want = {failure_line(c.code, c.err, answered_userid)};
  if (c.op == kAvail || c.op == kAvailable) {
    ZUL_FUZZ_CHECK(out.r == 0, "failed availability request not 0");
  } else {
    ZUL_FUZZ_CHECK(out.r == -1, "failed request not -1");
  }
  if (c.op == kDecryptEdek) {
    check_failed_unwrap_entry(rec, want);
    return;
  }
  ZUL_FUZZ_CHECK(rec.untouched(), "a failed request changed the records");
  Lines lines = want;
  if (c.op == kEncryptDek)
    lines.push_back(format("%s failed \n", "encrypt_dek"));
  expect_lines(lines);
}

void check_answered(const Case& c, const Records& rec, const Outcome& out) {
  const uint8_t* ans = c.answer.data();
  Lines want;
  switch (c.code) {
    case zul::DEK_GET_KEK:
      ZUL_FUZZ_CHECK(out.r == 0 && memcmp(rec.kek.get(), ans + 8, 524) == 0,
                     "KEK record is not the answered kek field");
      break;
    case zul::DEK_IS_KEK_AVAIL:
      ZUL_FUZZ_CHECK(out.r == static_cast<int32_t>(zul_fuzz::le32(ans + 8)),
                     "availability not the answered avail field");
      break;
    case zul::DEK_ENCRYPT_DEK: {
      ZUL_FUZZ_CHECK(memcmp(rec.a.get(), ans + 4, 408) == 0 &&
                         memcmp(rec.b.get(), ans + 412, 408) == 0,
                     "records are not the answered dek and edek fields");
      const int32_t type = static_cast<int32_t>(zul_fuzz::le32(ans + 412));
      if (c.op == kEncrypt) {
        ZUL_FUZZ_CHECK(out.r == 0, "successful wrap request not 0");
      } else if (type >= 0) {
        ZUL_FUZZ_CHECK(out.r == type, "encrypt_dek not the answered type");
      } else {
        ZUL_FUZZ_CHECK(out.r == -1, "negative answered type not -1");
        want.push_back(format("%s failed \n", "encrypt_dek"));
      }
      break;
    }
    default: {
      // zul_drv_decrypt_dek(edek = a, dek = b); decrypt_edek(edek = a,
      // dek = b) as well.
      ZUL_FUZZ_CHECK(out.r == 0, "successful unwrap request not 0");
      ZUL_FUZZ_CHECK(memcmp(rec.a.get(), ans + 412, 408) == 0,
                     "wrapped record is not the answered edek field");
      if (c.op == kDecrypt) {
        ZUL_FUZZ_CHECK(memcmp(rec.b.get(), ans + 4, 408) == 0,
                       "DEK record is not the answered dek field");
      } else {
        ZUL_FUZZ_CHECK(rec.b->type == DEK_TYPE_PLAIN &&
                           memcmp(rec.b.bytes() + 4, ans + 8, 404) == 0,
                       "unwrapped DEK is not the answer with type 0");
      }
      break;
    }
  }
  expect_lines(want);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zul_control::reset();
  g_ctx = new_ZUL_CRYPTO(0);
  if (!g_ctx) abort();
  g_log = new zul_test::LogCapture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Case c = decode(data, size);
  Records rec(c);
  const bool refused = refused_by_entry_point(c, *rec.a);
  const Outcome out = run(c, rec, refused);
  if (refused) {
    check_refused(c, rec, out);
  } else if (c.negative_fd) {
    check_negative_fd(c, rec, out);
  } else {
    check_request_sent(c, rec, out);
    if (c.result != 0) {
      check_failed_request(c, rec, out);
    } else {
      check_answered(c, rec, out);
    }
  }
  return 0;
}
