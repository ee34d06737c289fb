// dh_encryptDEK on caller-supplied DEK and public KEK records.
//
// Input: mode byte, fill byte for the wrapped record, then by mode
//   0  a 408-byte DEK record, wrapped under the fixed public KEK;
//   1  DEK length and bytes, and a 524-byte public KEK record;
//   2  DEK length and bytes, wrapped under the fixed public KEK.
//
// Properties: the DEK and KEK records are never written; a failure leaves
// the wrapped record untouched; a DEK that is not type 0 with len 1..400 is
// refused, and so is any DEK too long for a payload (48 and more); a
// success is a type-5 record of len 312 with efek_len 16 * (n / 16 + 1), a
// dpub_len of at most 256 holding a public value in 2..p-2, zero bytes
// behind both lengths and the record's bytes behind the payload kept; it
// needs a KEK in 2..p-2; under the fixed KEK the wrap always succeeds and
// an independent unwrap gives back the DEK.

#include "support/fuzz_support.h"
#include "support/log_check.h"

namespace {

using zul_fuzz::Bytes;
using zul_fuzz::Guarded;

bool is_fixed_pub(const _kek& k) {
  const _kek& pub = zul_fuzz::fixed_keys().dh_pub;
  return k.len == pub.len && memcmp(k.buf, pub.buf, pub.len) == 0;
}

void check_wrap(int r, const _key& dek, const _key& edek,
                const Bytes& edek_before, const _kek& kek) {
  bool valid_dek = dek.type == DEK_TYPE_PLAIN && dek.len - 1u < 47u;
  if (!valid_dek) ZUL_FUZZ_CHECK(r == -1, "an unwrappable DEK accepted");
  if (valid_dek && is_fixed_pub(kek))
    ZUL_FUZZ_CHECK(r == 0, "wrap under the fixed public KEK failed");
  if (r != 0) {
    ZUL_FUZZ_CHECK(zul_fuzz::same_record(
                       reinterpret_cast<const uint8_t*>(&edek), edek_before),
                   "a failed wrap changed the wrapped record");
    return;
  }
  const uint32_t size = 312;
  const size_t cap = 48;
  ZUL_FUZZ_CHECK(edek.type == DEK_TYPE_DH_ENC && edek.len == size,
                 "wrapped record not type 5, len 312");
  uint32_t efek_len = zul_fuzz::le32(edek.buf);
  uint32_t dpub_len = zul_fuzz::le32(edek.buf + 4);
  const uint8_t* efek = edek.buf + 8;
  const uint8_t* dpub = efek + cap;
  ZUL_FUZZ_CHECK(efek_len == 16 * (dek.len / 16 + 1), "efek_len");
  ZUL_FUZZ_CHECK(dpub_len <= 256, "dpub_len above 256");
  for (size_t i = efek_len; i < cap; ++i)
    ZUL_FUZZ_CHECK(efek[i] == 0, "efek not zero behind efek_len");
  for (size_t i = dpub_len; i < 256; ++i)
    ZUL_FUZZ_CHECK(dpub[i] == 0, "dpub not zero behind dpub_len");
  ZUL_FUZZ_CHECK(zul_fuzz::same_range(reinterpret_cast<const uint8_t*>(&edek),
                                      edek_before, 8 + size, sizeof(_key)),
                 "wrap changed bytes behind the payload");
  ZUL_FUZZ_CHECK(zul_fuzz::dh_valid_public(dpub, dpub_len),
                 "ephemeral public value outside 2..p-2");
  ZUL_FUZZ_CHECK(kek.len <= KEK_MAXLEN, "a KEK len beyond its buf accepted");
  ZUL_FUZZ_CHECK(zul_fuzz::dh_valid_public(kek.buf, kek.len),
                 "wrap under a KEK outside 2..p-2");
  if (is_fixed_pub(kek)) {
    const _kek& priv = zul_fuzz::fixed_keys().dh_priv;
    uint8_t session[32];
    Bytes plain;
    ZUL_FUZZ_CHECK(zul_fuzz::dh_session_key(dpub, dpub_len, priv.buf,
                                              priv.len, session) &&
                       zul_fuzz::aes_cbc_decrypt(session, efek, efek_len,
                                                 &plain),
                   "reference unwrap of the wrapped record failed");
    ZUL_FUZZ_CHECK(plain.size() == dek.len &&
                       memcmp(plain.data(), dek.buf, dek.len) == 0,
                   "reference unwrap gave back another DEK");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zul_fuzz::fixed_keys();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zul_fuzz::Input in(data, size);
  const zul_fuzz::FixedKeys& keys = zul_fuzz::fixed_keys();
  uint8_t mode = in.u8() % 3;
  uint8_t fill = in.u8();
  Guarded<_key> dek, edek;
  Guarded<_kek> kek(keys.dh_pub);
  memset(edek.get(), fill, sizeof(_key));
  if (mode == 0) {
    dek.assign(in.bytes(sizeof(_key)));
  } else {
    size_t n = in.u8() % 47 + 1;
    Bytes b = in.bytes(n);
    dek->len = static_cast<uint32_t>(n);
    memcpy(dek->buf, b.data(), n);
    if (mode == 1) kek.assign(in.bytes(sizeof(_kek)));
  }
  Bytes dek_before = dek.snapshot(), edek_before = edek.snapshot(),
        kek_before = kek.snapshot();
  zul_fuzz::log_begin();
  int r = dh_encryptDEK(dek.get(), edek.get(), kek.get());
  zul_fuzz::log_end(r == 0);
  ZUL_FUZZ_CHECK(r == 0 || r == -1, "result neither 0 nor -1");
  ZUL_FUZZ_CHECK(zul_fuzz::same_record(dek.bytes(), dek_before),
                 "the DEK record was written");
  ZUL_FUZZ_CHECK(zul_fuzz::same_record(kek.bytes(), kek_before),
                 "the KEK record was written");
  check_wrap(r, *dek, *edek, edek_before, *kek);
  return 0;
}
