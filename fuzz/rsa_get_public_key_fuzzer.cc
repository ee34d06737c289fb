// SPDX-License-Identifier: Apache-2.0
// rsa_getPublicKey on caller-supplied key-pair blobs and stated rooms.
//
// Input: mode byte (0: two records, 1: one record passed as both), then a
// 524-byte key-pair record and, in mode 0, a 524-byte public-key record.
//
// Properties: the pair is never written; when M exceeds the stated room or
// the blob would not fit a record (M + 2 above 516), nothing changes; else
// the public record holds the first M + 2 bytes of the pair's buf, len
// M + 2, and its type and every byte behind the blob are kept; nothing is
// logged; nothing past either record is touched.

#include "support/fuzz_support.h"
#include "support/log_check.h"

using zul_fuzz::Bytes;
using zul_fuzz::Guarded;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zul_fuzz::Input in(data, size);
  bool alias = in.u8() & 1;
  Guarded<_kek> pair, pub;
  pair.assign(in.bytes(sizeof(_kek)));
  pub.assign(in.bytes(sizeof(_kek)));
  _kek* out = alias ? pair.get() : pub.get();
  const uint8_t* out_bytes = reinterpret_cast<const uint8_t*>(out);
  Bytes pair_before = pair.snapshot();
  Bytes out_before(out_bytes, out_bytes + sizeof(_kek));
  uint32_t room = out->len;
  uint32_t m = static_cast<uint32_t>(pair->buf[0]) << 8 | pair->buf[1];

  zul_fuzz::log_begin();
  rsa_getPublicKey(pair.get(), out);
  zul_fuzz::log_end(true);

  if (!alias) {
    ZUL_FUZZ_CHECK(zul_fuzz::same_record(pair.bytes(), pair_before),
                   "the key-pair record was written");
  }
  if (m > room || m + 2 > KEK_MAXLEN) {
    ZUL_FUZZ_CHECK(zul_fuzz::same_record(out_bytes, out_before),
                   "a blob that does not fit changed the public record");
    return 0;
  }
  ZUL_FUZZ_CHECK(out->len == m + 2, "public record len not M + 2");
  ZUL_FUZZ_CHECK(zul_fuzz::same_range(out_bytes, out_before, 0, 4),
                 "public record type changed");
  ZUL_FUZZ_CHECK(memcmp(out->buf, pair_before.data() + 8, m + 2) == 0,
                 "public record does not hold the blob's first M + 2 bytes");
  ZUL_FUZZ_CHECK(
      zul_fuzz::same_range(out_bytes, out_before, 8 + m + 2, sizeof(_kek)),
      "bytes behind the public blob changed");
  return 0;
}
