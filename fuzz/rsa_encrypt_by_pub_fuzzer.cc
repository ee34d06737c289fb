// SPDX-License-Identifier: Apache-2.0
// rsa_encryptByPub on caller-supplied DEK records and key blobs.
//
// Input: mode byte, fill byte for the wrapped record, then by mode
//   0  a 408-byte DEK record, wrapped under the fixed public key and under
//      the fixed key pair;
//   1  a DEK type, a DEK length (0 to 255) and its bytes, and a 524-byte
//      key record.
//
// Properties: the DEK and key records are never written; a DEK above 250
// bytes or a blob that does not lie within its record (M of 0, M + 2 above
// the len or above the buf) sets the wrapped record's len to 0 and changes
// nothing else; a failed encryption leaves type 1 and len -1 (or len 0
// alone); a success is type 1, len 256, keeps buf bytes 256-399, and its
// first 256 bytes are exactly the marked block raised to 65537 modulo the
// blob's modulus; the fixed key always wraps a DEK of up to 250 bytes, and
// wrapping with the pair gives the same record as with the public key.

#include "support/fuzz_support.h"
#include "support/log_check.h"

namespace {

using zul_fuzz::Bytes;
using zul_fuzz::Guarded;

constexpr uint32_t kMinusOne = 0xFFFFFFFFu;
const uint8_t kE[3] = {0x01, 0x00, 0x01};

int wrap(const Guarded<_key>& dek, const Guarded<_key>& edek,
         const Guarded<_kek>& kek) {
  Bytes edek_before;
  int r = zul_fuzz::checked_call(rsa_encryptByPub, dek, edek, kek,
                                 "the DEK record was written",
                                 "the key record was written", &edek_before);
  const uint8_t* e = edek.bytes();
  bool len0_only = edek->len == 0 &&
                   zul_fuzz::same_range(e, edek_before, 0, 4) &&
                   zul_fuzz::same_range(e, edek_before, 8, sizeof(_key));
  uint32_t room = kek->len < KEK_MAXLEN ? kek->len : KEK_MAXLEN;
  uint32_t m = static_cast<uint32_t>(kek->buf[0]) << 8 | kek->buf[1];
  if (dek->len > 250 || room < 2 || m == 0 || m + 2 > room) {
    ZUL_FUZZ_CHECK(r == -1 && len0_only,
                   "a refused DEK or blob did not leave len 0 alone");
    return r;
  }
  ZUL_FUZZ_CHECK(zul_fuzz::same_range(e, edek_before, 8 + 256, sizeof(_key)),
                 "wrap changed buf bytes 256-399");
  if (r != 0) {
    ZUL_FUZZ_CHECK(
        len0_only || (edek->type == DEK_TYPE_RSA_ENC && edek->len == kMinusOne),
        "failed encryption left neither type 1 len -1 nor len 0");
    return r;
  }
  ZUL_FUZZ_CHECK(edek->type == DEK_TYPE_RSA_ENC && edek->len == 256,
                 "wrapped record not type 1, len 256");
  uint8_t block[256] = {0}, expect[256];
  memcpy(block, zul_fuzz::kRsaMarker, 4);
  block[5] = static_cast<uint8_t>(dek->len);
  memcpy(block + 6, dek->buf, dek->len);
  ZUL_FUZZ_CHECK(zul_fuzz::rsa_power(block, 256, kek->buf + 2, m, kE,
                                     sizeof(kE), expect, 256),
                 "success where the reference encryption is impossible");
  ZUL_FUZZ_CHECK(memcmp(expect, edek->buf, 256) == 0,
                 "ciphertext differs from the reference encryption");
  return r;
}

void prepare() {}

void run(zul_fuzz::Input& in) {
  const zul_fuzz::FixedKeys& keys = zul_fuzz::fixed_keys();
  const zul_fuzz::Start start(in, 2);
  Guarded<_key> dek, edek;
  edek.fill(start.fill);
  if (start.mode == 0) {
    dek.assign(in.bytes(sizeof(_key)));
    Guarded<_kek> pub(keys.rsa_pub), pair(keys.rsa_pair);
    Guarded<_key> edek2(*edek);
    int r = wrap(dek, edek, pub);
    int r2 = wrap(dek, edek2, pair);
    if (dek->len <= 250) {
      ZUL_FUZZ_CHECK(r == 0 && r2 == 0, "wrap under the fixed key failed");
      ZUL_FUZZ_CHECK(memcmp(edek.get(), edek2.get(), sizeof(_key)) == 0,
                     "the pair and the public key wrap differently");
    }
  } else {
    Guarded<_kek> kek;
    dek->type = in.u32();
    dek->len = in.u8();
    Bytes b = in.bytes(dek->len);
    if (!b.empty()) memcpy(dek->buf, b.data(), b.size());
    kek.assign(in.bytes(sizeof(_kek)));
    wrap(dek, edek, kek);
  }
}

}  // namespace

ZUL_FUZZ_TARGET(prepare, run)
