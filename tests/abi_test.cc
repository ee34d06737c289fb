// SPDX-License-Identifier: Apache-2.0
// Record layouts and platform type widths as the compiled code sees them,
// for both data models the library is built for: ILP32 (32-bit ARM, the
// target) and LP64 (the 64-bit development hosts). Stored records and
// driver request records must be byte-identical on both; only the pointer
// fields of _crypto_ops and _ZUL_CRYPTO may differ.

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/time.h>

#include "driver/dek_ioctl.h"
#include "zul_crypto.h"

namespace {

enum class DataModel { kILP32, kLP64, kOther };

DataModel current_model() {
  if (sizeof(void*) == 4 && sizeof(long) == 4) return DataModel::kILP32;
  if (sizeof(void*) == 8 && sizeof(long) == 8) return DataModel::kLP64;
  return DataModel::kOther;
}

struct Expectation {
  const char* what;
  size_t actual;
  size_t ilp32;
  size_t lp64;
};

#define ZUL_SIZE(T, ilp32, lp64) \
  { "sizeof(" #T ")", sizeof(T), ilp32, lp64 }
#define ZUL_ALIGN(T, ilp32, lp64) \
  { "alignof(" #T ")", alignof(T), ilp32, lp64 }
#define ZUL_OFFSET(T, f, ilp32, lp64) \
  { "offsetof(" #T ", " #f ")", offsetof(T, f), ilp32, lp64 }

const Expectation kLayout[] = {
    // Platform types. On 32-bit ARM (bionic and glibc alike without
    // 64-bit time) struct timeval is two 32-bit fields; timeval_diff's
    // callers pass exactly that.
    ZUL_SIZE(void*, 4, 8),
    ZUL_SIZE(size_t, 4, 8),
    ZUL_SIZE(long, 4, 8),
    ZUL_SIZE(int, 4, 4),
    ZUL_SIZE(time_t, 4, 8),
    ZUL_SIZE(struct timeval, 8, 16),
    ZUL_OFFSET(struct timeval, tv_usec, 4, 8),

    // Stored records: identical on both.
    ZUL_SIZE(_key, 408, 408),
    ZUL_ALIGN(_key, 4, 4),
    ZUL_OFFSET(_key, len, 4, 4),
    ZUL_OFFSET(_key, buf, 8, 8),
    ZUL_SIZE(_kek, 524, 524),
    ZUL_ALIGN(_kek, 4, 4),
    ZUL_OFFSET(_kek, buf, 8, 8),
    ZUL_SIZE(_kek_short, 264, 264),
    ZUL_OFFSET(_kek_short, buf, 8, 8),
    ZUL_SIZE(_ss_key, 36, 36),
    ZUL_OFFSET(_ss_key, buf, 4, 4),
    ZUL_SIZE(dh_payload, 312, 312),
    ZUL_OFFSET(dh_payload, dpub_len, 4, 4),
    ZUL_OFFSET(dh_payload, efek, 8, 8),
    ZUL_OFFSET(dh_payload, dpub, 56, 56),
    ZUL_SIZE(dh_payload64, 344, 344),
    ZUL_OFFSET(dh_payload64, efek, 8, 8),
    ZUL_OFFSET(dh_payload64, dpub, 88, 88),

    // Driver request records: identical on both.
    ZUL_SIZE(zul::dek_arg_get_kek, 532, 532),
    ZUL_OFFSET(zul::dek_arg_get_kek, kek_type, 4, 4),
    ZUL_OFFSET(zul::dek_arg_get_kek, kek, 8, 8),
    ZUL_SIZE(zul::dek_arg_crypt_dek, 820, 820),
    ZUL_OFFSET(zul::dek_arg_crypt_dek, dek, 4, 4),
    ZUL_OFFSET(zul::dek_arg_crypt_dek, edek, 412, 412),
    ZUL_SIZE(zul::dek_arg_is_kek_avail, 12, 12),
    ZUL_OFFSET(zul::dek_arg_is_kek_avail, avail, 8, 8),

    // In-memory records holding pointers.
    ZUL_SIZE(_crypto_ops, 48, 64),
    ZUL_OFFSET(_crypto_ops, name, 0, 0),
    ZUL_OFFSET(_crypto_ops, id, 32, 32),
    ZUL_OFFSET(_crypto_ops, encryptDEK, 36, 40),
    ZUL_OFFSET(_crypto_ops, decryptEDEK, 40, 48),
    ZUL_OFFSET(_crypto_ops, deriveSS, 44, 56),
    ZUL_SIZE(_ZUL_CRYPTO, 3160, 3168),
    ZUL_OFFSET(_ZUL_CRYPTO, fd, 4, 4),
    ZUL_OFFSET(_ZUL_CRYPTO, flags, 8, 8),
    ZUL_OFFSET(_ZUL_CRYPTO, ops, 12, 16),
    ZUL_OFFSET(_ZUL_CRYPTO, reserved, 16, 24),
    ZUL_SIZE(_ZUL_CRYPTO::reserved, 3144, 3144),
};

#undef ZUL_SIZE
#undef ZUL_ALIGN
#undef ZUL_OFFSET

TEST(Abi, LayoutMatchesDataModel) {
  const DataModel model = current_model();
  ASSERT_NE(model, DataModel::kOther)
      << "pointer " << sizeof(void*) << ", long " << sizeof(long);
  for (const Expectation& e : kLayout) {
    SCOPED_TRACE(e.what);
    EXPECT_EQ(e.actual, model == DataModel::kILP32 ? e.ilp32 : e.lp64);
  }
}

// Integer fields are stored little-endian: the first byte of a record is
// the low byte of its type.
TEST(Abi, RecordIntegersAreLittleEndian) {
  _key key = {};
  key.type = 0x0A0B0C0Du;
  key.len = 0x01020304u;
  unsigned char bytes[8];
  memcpy(bytes, &key, sizeof(bytes));
  const unsigned char expected[8] = {0x0D, 0x0C, 0x0B, 0x0A,
                                     0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(0, memcmp(bytes, expected, sizeof(bytes)));
}

}  // namespace
