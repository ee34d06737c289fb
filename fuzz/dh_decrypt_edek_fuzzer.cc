// dh_decryptEDEK on stored wrapped records and on caller-supplied private
// KEK records.
//
// Input: mode byte, fill byte for the output record, then by mode
//   0  a 408-byte wrapped record, unwrapped with the fixed private KEK;
//   1  a 524-byte private KEK record, unwrapping a fixed valid record;
//   2  DEK length and bytes and a list of byte mutations: the DEK is wrapped
//      by the library under the fixed public KEK, mutated and unwrapped.
//
// Properties: the wrapped record and the KEK are never written; a record of
// another type or with len outside 1..400 is refused and leaves the DEK
// record untouched, any len in range reads the dh_payload from buf bytes
// 0-311; a failed decryption leaves type 0 and len -1 (or the record
// untouched when the call stops earlier); a success gives type 0 and the bytes that an independent decryption under
// the agreed session key gives, and is impossible when no session key can
// be agreed (a public value outside 2..p-2, an empty exponent); bytes of
// the DEK record behind the ciphertext length are never written; a record
// whose mutations all fall on bytes that readers ignore (len within range,
// buf behind the payload, efek and dpub behind their lengths) unwraps to the
// wrapped DEK.

#include "support/fuzz_support.h"
#include "support/log_check.h"

namespace {

using zul_fuzz::Bytes;
using zul_fuzz::Guarded;

constexpr uint32_t kMinusOne = 0xFFFFFFFFu;

struct Layout {
  uint32_t payload;  // 312
  size_t efek_cap;   // 48
  uint32_t efek_len;
  uint32_t dpub_len;
  const uint8_t* efek;
  const uint8_t* dpub;
};

Layout layout_of(const _key& edek) {
  Layout l;
  l.payload = sizeof(dh_payload);
  l.efek_cap = 48;
  l.efek_len = zul_fuzz::le32(edek.buf);
  l.dpub_len = zul_fuzz::le32(edek.buf + 4);
  l.efek = edek.buf + 8;
  l.dpub = edek.buf + 8 + l.efek_cap;
  return l;
}

void check_unwrap(int r, const Guarded<_key>& edek, const Bytes& edek_before,
                  const Guarded<_key>& dek, const Bytes& dek_before,
                  const Guarded<_kek>& kek, const Bytes& kek_before) {
  ZUL_FUZZ_CHECK(r == 0 || r == -1, "result neither 0 nor -1");
  ZUL_FUZZ_CHECK(zul_fuzz::same_record(edek.bytes(), edek_before),
                 "the wrapped record was written");
  ZUL_FUZZ_CHECK(zul_fuzz::same_record(kek.bytes(), kek_before),
                 "the KEK record was written");
  const _key& e = *edek;
  bool untouched = zul_fuzz::same_record(dek.bytes(), dek_before);
  if (e.type != DEK_TYPE_DH_ENC || e.len - 1u > DEK_MAXLEN - 1u) {
    ZUL_FUZZ_CHECK(r == -1, "a record of the wrong type or length accepted");
    ZUL_FUZZ_CHECK(untouched, "a refused record changed the DEK record");
    return;
  }
  Layout l = layout_of(e);
  bool failed_decrypt = dek->type == 0 && dek->len == kMinusOne;
  if (l.efek_len > l.efek_cap || l.dpub_len > 256) {
    ZUL_FUZZ_CHECK(r == -1, "a payload length beyond its field accepted");
    ZUL_FUZZ_CHECK(untouched || failed_decrypt,
                   "an oversized payload length left another state");
    return;
  }
  if (r == -1) {
    ZUL_FUZZ_CHECK(untouched || failed_decrypt,
                   "a failed unwrap left neither the record nor len -1");
    if (failed_decrypt) {
      ZUL_FUZZ_CHECK(zul_fuzz::same_range(dek.bytes(), dek_before,
                                          8 + l.efek_len, sizeof(_key)),
                     "a failed unwrap wrote behind the ciphertext length");
    }
    return;
  }
  ZUL_FUZZ_CHECK(dek->type == DEK_TYPE_PLAIN, "unwrapped DEK not type 0");
  ZUL_FUZZ_CHECK(dek->len < l.efek_len && dek->len + 16 >= l.efek_len,
                 "unwrapped length does not fit the ciphertext length");
  ZUL_FUZZ_CHECK(zul_fuzz::same_range(dek.bytes(), dek_before, 8 + l.efek_len,
                                      sizeof(_key)),
                 "unwrap wrote behind the ciphertext length");
  ZUL_FUZZ_CHECK(kek->len <= KEK_MAXLEN, "a KEK len beyond its buf accepted");
  uint8_t session[32];
  ZUL_FUZZ_CHECK(zul_fuzz::dh_session_key(l.dpub, l.dpub_len, kek->buf,
                                            kek->len, session),
                 "success without a computable session key");
  Bytes plain;
  ZUL_FUZZ_CHECK(
      zul_fuzz::aes_cbc_decrypt(session, l.efek, l.efek_len, &plain),
      "success where the reference decryption fails");
  ZUL_FUZZ_CHECK(plain.size() == dek->len &&
                     memcmp(plain.data(), dek->buf, plain.size()) == 0,
                 "unwrapped bytes differ from the reference decryption");
}

// True when every mutation of |edek| (the mutated record) lies on a byte
// that a reader ignores: the len while in range, behind the payload, or
// behind efek_len in efek, or behind dpub_len in dpub.
bool only_ignored(const _key& edek, const _key& original,
                  const std::vector<zul_fuzz::Mutation>& m) {
  Layout l = layout_of(original);
  const size_t efek_at = 16, dpub_at = 16 + l.efek_cap;
  for (const zul_fuzz::Mutation& one : m) {
    size_t o = one.offset;
    bool ignored = (o >= 4 && o < 8 && edek.len - 1u < DEK_MAXLEN) ||
                   o >= 8 + l.payload ||
                   (o >= efek_at + l.efek_len && o < dpub_at) ||
                   (o >= dpub_at + l.dpub_len);
    if (!ignored) return false;
  }
  return true;
}

const _key& fixed_record() {
  static const _key rec = [] {
    Bytes dek(32);
    for (size_t i = 0; i < dek.size(); ++i) dek[i] = static_cast<uint8_t>(i);
    auto eph = zul_fuzz::derive("zul fuzz dh record", 0);
    return zul_fuzz::ref_dh_wrap(dek, zul_fuzz::fixed_keys().dh_pub,
                                 eph.data());
  }();
  return rec;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zul_fuzz::fixed_keys();
  fixed_record();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zul_fuzz::Input in(data, size);
  const zul_fuzz::FixedKeys& keys = zul_fuzz::fixed_keys();
  uint8_t mode = in.u8() % 3;
  uint8_t fill = in.u8();
  Guarded<_key> edek, dek;
  Guarded<_kek> kek(keys.dh_priv);
  memset(dek.get(), fill, sizeof(_key));
  Bytes wrapped_dek;
  std::vector<zul_fuzz::Mutation> mutations;

  if (mode == 0) {
    edek.assign(in.bytes(sizeof(_key)));
  } else if (mode == 1) {
    *edek = fixed_record();
    kek.assign(in.bytes(sizeof(_kek)));
  } else {
    size_t n = in.u8() % 47 + 1;
    wrapped_dek = in.bytes(n);
    Guarded<_key> plain;
    Guarded<_kek> pub(keys.dh_pub);
    plain->type = DEK_TYPE_PLAIN;
    plain->len = static_cast<uint32_t>(n);
    memcpy(plain->buf, wrapped_dek.data(), n);
    zul_fuzz::log_begin();
    int w = dh_encryptDEK(plain.get(), edek.get(), pub.get());
    zul_fuzz::log_end(w == 0);
    ZUL_FUZZ_CHECK(w == 0, "wrap under the fixed public KEK failed");
    mutations = zul_fuzz::read_mutations(in, sizeof(_key));
    _key original = *edek;
    zul_fuzz::apply(edek.bytes(), mutations);
    bool ignored = only_ignored(*edek, original, mutations);
    if (!ignored) wrapped_dek.clear();
  }

  Bytes edek_before = edek.snapshot(), dek_before = dek.snapshot(),
        kek_before = kek.snapshot();
  zul_fuzz::log_begin();
  int r = dh_decryptEDEK(edek.get(), dek.get(), kek.get());
  zul_fuzz::log_end(r == 0);
  check_unwrap(r, edek, edek_before, dek, dek_before, kek, kek_before);
  if (!wrapped_dek.empty()) {
    ZUL_FUZZ_CHECK(r == 0, "a wrapped record with ignored bytes changed "
                           "failed to unwrap");
    ZUL_FUZZ_CHECK(dek->len == wrapped_dek.size() &&
                       memcmp(dek->buf, wrapped_dek.data(), dek->len) == 0,
                   "round trip gave back another DEK");
  }
  return 0;
}
