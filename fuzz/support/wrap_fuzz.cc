// SPDX-License-Identifier: Apache-2.0
#include "support/wrap_fuzz.h"

#include <string.h>

#include <vector>

#include "support/log_check.h"

namespace zul_fuzz {
namespace {

// Runs wraps and unwraps on fuzz input and judges the outcome against reference code, for DH and
// ECDH alike. An AgreementScheme carries what differs between the two, and the functions here take
// it as a parameter. wrap_one_input() and unwrap_one_input() build the records according to the
// mode, go through checked_call() and pass the result with the output's earlier bytes to
// check_wrap() or check_unwrap(). For mode 2 of an unwrap, wrap_and_mutate() wraps a DEK first, so
// that the round trip can be compared.
constexpr uint32_t kMinusOne = 0xFFFFFFFFu;

bool dh_dpub_shape(const uint8_t*, uint32_t dpub_len) {
  // There is no lower limit, because a DH value with leading zero bytes may be stored shorter.
  return dpub_len <= 256;
}

bool ecdh_dpub_shape(const uint8_t* dpub, uint32_t dpub_len) {
  return dpub_len == 65 && dpub[0] == 0x04;
}

// ---------------------------------------------------------------------------
// encryptDEK

bool is_fixed_pub(const AgreementScheme& s, const _kek& k) {
  const _kek& pub = fixed_keys().*s.pub;
  return k.len == pub.len && memcmp(k.buf, pub.buf, pub.len) == 0;
}

void check_wrap(const AgreementScheme& s, int r, const _key& dek,
                const _key& edek, const Bytes& edek_before, const _kek& kek) {
  // The unsigned subtraction turns len 0 into 0xFFFFFFFF, so one comparison refuses both 0 and
  // lengths above max_dek.
  bool valid_dek = dek.type == DEK_TYPE_PLAIN && dek.len - 1u < s.max_dek;
  if (!valid_dek) ZUL_FUZZ_CHECK(r == -1, "an unwrappable DEK accepted");
  // Success is demanded only for the fixed KEK; one taken from the input may be rightly refused.
  if (valid_dek && is_fixed_pub(s, kek))
    ZUL_FUZZ_CHECK(r == 0, "wrap under the fixed public KEK failed");
  if (r != 0) {
    ZUL_FUZZ_CHECK(
        same_record(reinterpret_cast<const uint8_t*>(&edek), edek_before),
        "a failed wrap changed the wrapped record");
    return;
  }
  const bool short_payload = !s.len_selects_payload || dek.len <= 47;
  // The payload is two 4-byte lengths, the ciphertext field and 256 bytes of dpub: 8 + 48 + 256 =
  // 312 or 8 + 80 + 256 = 344.
  const uint32_t size = short_payload ? 312 : 344;
  const size_t cap = short_payload ? 48 : 80;
  ZUL_FUZZ_CHECK(edek.type == s.type && edek.len == size, s.not_wrapped_header);
  uint32_t efek_len = le32(edek.buf);
  uint32_t dpub_len = le32(edek.buf + 4);
  const uint8_t* efek = edek.buf + 8;
  const uint8_t* dpub = efek + cap;
  // Padding adds at least one byte, so a DEK of 16 gives 32 and one of 47 gives 48.
  ZUL_FUZZ_CHECK(efek_len == 16 * (dek.len / 16 + 1), "efek_len");
  ZUL_FUZZ_CHECK(s.dpub_shape(dpub, dpub_len), s.not_dpub_shape);
  for (size_t i = efek_len; i < cap; ++i)
    ZUL_FUZZ_CHECK(efek[i] == 0, "efek not zero behind efek_len");
  for (size_t i = dpub_len; i < 256; ++i)
    ZUL_FUZZ_CHECK(dpub[i] == 0, "dpub not zero behind dpub_len");
  // The 8 stands for type and len in front of the payload; everything from there to the end of the
  // record must be as before.
  ZUL_FUZZ_CHECK(same_range(reinterpret_cast<const uint8_t*>(&edek),
                            edek_before, 8 + size, sizeof(_key)),
                 "wrap changed bytes behind the payload");
  ZUL_FUZZ_CHECK(s.valid_public(dpub, dpub_len), s.invalid_ephemeral);
  // Must come before the next check, which reads kek.len bytes from the buffer.
  ZUL_FUZZ_CHECK(kek.len <= KEK_MAXLEN, "a KEK len beyond its buf accepted");
  ZUL_FUZZ_CHECK(s.valid_public(kek.buf, kek.len), s.invalid_kek);
  // Only for the fixed KEK is the private half known, which the reference unwrap needs.
  if (is_fixed_pub(s, kek)) {
    const _kek& priv = fixed_keys().*s.priv;
    uint8_t session[32];
    Bytes plain;
    ZUL_FUZZ_CHECK(s.session_key(dpub, dpub_len, priv.buf, priv.len, session) &&
                       aes_cbc_decrypt(session, efek, efek_len, &plain),
                   "reference unwrap of the wrapped record failed");
    ZUL_FUZZ_CHECK(
        plain.size() == dek.len && memcmp(plain.data(), dek.buf, dek.len) == 0,
        "reference unwrap gave back another DEK");
  }
}

// ---------------------------------------------------------------------------
// decryptEDEK

struct Layout {
  uint32_t payload;  // 312 or 344
  size_t efek_cap;   // 48 or 80
  uint32_t efek_len;
  uint32_t dpub_len;
  const uint8_t* efek;
  const uint8_t* dpub;
};

Layout layout_of(const AgreementScheme& s, const _key& edek) {
  Layout l;
  // DH has one payload size whatever len says; for ECDH len itself is the size and selects the
  // ciphertext field.
  l.payload = s.len_selects_payload ? edek.len : sizeof(dh_payload);
  l.efek_cap =
      s.len_selects_payload && edek.len == sizeof(dh_payload64) ? 80 : 48;
  // Both lengths are taken unchecked from the record, and the pointers below refer into it.
  // Callers must compare the lengths with their fields before reading through them.
  l.efek_len = le32(edek.buf);
  l.dpub_len = le32(edek.buf + 4);
  l.efek = edek.buf + 8;
  l.dpub = edek.buf + 8 + l.efek_cap;
  return l;
}

bool refused_header(const AgreementScheme& s, const _key& e) {
  // Refuses 0, which wraps around, as well as anything above DEK_MAXLEN.
  return e.type != s.type || e.len - 1u > DEK_MAXLEN - 1u ||
         (s.len_selects_payload && e.len != sizeof(dh_payload) &&
          e.len != sizeof(dh_payload64));
}

void check_unwrap(const AgreementScheme& s, int r, const Guarded<_key>& edek,
                  const Guarded<_key>& dek, const Bytes& dek_before,
                  const Guarded<_kek>& kek) {
  const _key& e = *edek;
  bool untouched = same_record(dek.bytes(), dek_before);
  if (refused_header(s, e)) {
    ZUL_FUZZ_CHECK(r == -1, "a record of the wrong type or length accepted");
    ZUL_FUZZ_CHECK(untouched, "a refused record changed the DEK record");
    return;
  }
  Layout l = layout_of(s, e);
  // A refusal may leave the output untouched or in this state: type 0 with len 0xFFFFFFFF.
  bool failed_decrypt = dek->type == 0 && dek->len == kMinusOne;
  // Has to stay ahead of the reference calls below, which read efek_len and dpub_len bytes from
  // the fields.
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
      // A failed decryption may have written up to efek_len bytes of buf, but nothing behind them.
      ZUL_FUZZ_CHECK(
          same_range(dek.bytes(), dek_before, 8 + l.efek_len, sizeof(_key)),
          "a failed unwrap wrote behind the ciphertext length");
    }
    return;
  }
  ZUL_FUZZ_CHECK(dek->type == DEK_TYPE_PLAIN, "unwrapped DEK not type 0");
  // Padding takes 1 to 16 bytes off, so a ciphertext of 48 allows 32 to 47.
  ZUL_FUZZ_CHECK(dek->len < l.efek_len && dek->len + 16 >= l.efek_len,
                 "unwrapped length does not fit the ciphertext length");
  ZUL_FUZZ_CHECK(
      same_range(dek.bytes(), dek_before, 8 + l.efek_len, sizeof(_key)),
      "unwrap wrote behind the ciphertext length");
  ZUL_FUZZ_CHECK(kek->len <= KEK_MAXLEN, "a KEK len beyond its buf accepted");
  uint8_t session[32];
  // The reference computes the key from the same dpub and KEK; if it cannot, the success had no
  // basis.
  ZUL_FUZZ_CHECK(s.session_key(l.dpub, l.dpub_len, kek->buf, kek->len, session),
                 "success without a computable session key");
  Bytes plain;
  ZUL_FUZZ_CHECK(aes_cbc_decrypt(session, l.efek, l.efek_len, &plain),
                 "success where the reference decryption fails");
  ZUL_FUZZ_CHECK(plain.size() == dek->len &&
                     memcmp(plain.data(), dek->buf, plain.size()) == 0,
                 "unwrapped bytes differ from the reference decryption");
}

// True when every mutation of |edek| (the mutated record) lies on a byte
// that a reader ignores: the len while in range (unless it selects the
// payload), behind the payload, behind efek_len in efek, or behind dpub_len
// in dpub.
bool only_ignored(const AgreementScheme& s, const _key& edek,
                  const _key& original, const std::vector<Mutation>& m) {
  // The layout comes from the unmutated record, since a mutation may have changed the lengths that
  // define it.
  Layout l = layout_of(s, original);
  const size_t efek_at = 16, dpub_at = 16 + l.efek_cap;
  for (const Mutation& one : m) {
    size_t o = one.offset;
    // For a 15-byte DEK efek_len is 16, so offsets 32 to 63 are ignored. len is tested in the
    // mutated record because several mutations together decide whether it is still in range.
    bool ignored = (!s.len_selects_payload && o >= 4 && o < 8 &&
                    edek.len - 1u < DEK_MAXLEN) ||
                   o >= 8 + l.payload ||
                   (o >= efek_at + l.efek_len && o < dpub_at) ||
                   (o >= dpub_at + l.dpub_len);
    if (!ignored) return false;
  }
  return true;
}

const _key& fixed_record(const AgreementScheme& s) {
  static const AgreementScheme* made_for = nullptr;
  static _key rec;
  // One record is cached, keyed by the scheme's address. A call with another scheme rebuilds it in
  // place, which also changes what an earlier returned reference shows.
  if (made_for != &s) {
    Bytes dek(32);
    for (size_t i = 0; i < dek.size(); ++i) dek[i] = static_cast<uint8_t>(i);
    auto eph = derive(s.record_label, 0);
    rec = s.ref_wrap(dek, fixed_keys().*s.pub, eph.data());
    made_for = &s;
  }
  return rec;
}

// Mode 2 of a decryptEDEK input: wraps a DEK read from |in| with the library
// into |edek| and applies the mutations read after it. Returns the DEK when
// all of them fall on ignored bytes, otherwise nothing.
Bytes wrap_and_mutate(const AgreementScheme& s, Input& in,
                      const Guarded<_key>& edek) {
  // Gives 1 to max_dek, so a real DEK is never empty and an empty result can mean that no round
  // trip is expected.
  size_t n = in.u8() % s.max_dek + 1;
  Bytes wrapped_dek = in.bytes(n);
  Guarded<_key> plain;
  Guarded<_kek> pub(fixed_keys().*s.pub);
  plain->type = DEK_TYPE_PLAIN;
  plain->len = static_cast<uint32_t>(n);
  memcpy(plain->buf, wrapped_dek.data(), n);
  // This wrap gets the log checks too, so a mode 2 input counts as two calls.
  log_begin();
  int w = s.wrap(plain.get(), edek.get(), pub.get());
  log_end(w == 0);
  ZUL_FUZZ_CHECK(w == 0, "wrap under the fixed public KEK failed");
  std::vector<Mutation> mutations = read_mutations(in, sizeof(_key));
  // The copy must be made before the mutations, as only_ignored() needs the original lengths.
  _key original = *edek;
  apply_mutations(edek.bytes(), mutations);
  if (!only_ignored(s, *edek, original, mutations)) wrapped_dek.clear();
  return wrapped_dek;
}

}  // namespace

const AgreementScheme kDhScheme = {
    dh_encryptDEK,
    dh_decryptEDEK,
    DEK_TYPE_DH_ENC,
    47,
    false,
    &FixedKeys::dh_pub,
    &FixedKeys::dh_priv,
    dh_session_key,
    dh_valid_public,
    dh_dpub_shape,
    ref_dh_wrap,
    "zul fuzz dh record",
    "wrapped record not type 5, len 312",
    "dpub_len above 256",
    "ephemeral public value outside 2..p-2",
    "wrap under a KEK outside 2..p-2",
};

const AgreementScheme kEcdhScheme = {
    ecdh_encryptDEK,
    ecdh_decryptEDEK,
    DEK_TYPE_ECDH256_ENC,
    79,
    true,
    &FixedKeys::ecdh_pub,
    &FixedKeys::ecdh_priv,
    ecdh_session_key,
    ecdh_valid_point,
    ecdh_dpub_shape,
    ref_ecdh_wrap,
    "zul fuzz ecdh record",
    "wrapped record not type 6 with the payload's len",
    "dpub not 65 bytes 0x04",
    "ephemeral public key not a point of the curve",
    "wrap under a KEK that is no point",
};

void wrap_one_input(const AgreementScheme& s, Input& in) {
  const Start start(in, 3);
  Guarded<_key> dek, edek;
  Guarded<_kek> kek(fixed_keys().*s.pub);
  // Gives the output known bytes, so that a write where none belongs shows up in the comparison.
  edek.fill(start.fill);
  if (start.mode == 0) {
    // The whole record comes from the input, type and len included, so most such DEKs are there to
    // be refused.
    dek.assign(in.bytes(sizeof(_key)));
  } else {
    size_t n = in.u8() % s.max_dek + 1;
    Bytes b = in.bytes(n);
    dek->len = static_cast<uint32_t>(n);
    memcpy(dek->buf, b.data(), n);
    // Mode 1 replaces the fixed KEK with one from the input; mode 2 keeps it, so the wrap must
    // succeed.
    if (start.mode == 1) kek.assign(in.bytes(sizeof(_kek)));
  }
  Bytes edek_before;
  int r = checked_call(s.wrap, dek, edek, kek, "the DEK record was written",
                       "the KEK record was written", &edek_before);
  check_wrap(s, r, *dek, *edek, edek_before, *kek);
}

// Makes the cached record before the first input, so that no input pays for it.
void prepare_unwrap(const AgreementScheme& s) { fixed_record(s); }

void unwrap_one_input(const AgreementScheme& s, Input& in) {
  const Start start(in, 3);
  Guarded<_key> edek, dek;
  Guarded<_kek> kek(fixed_keys().*s.priv);
  dek.fill(start.fill);
  Bytes wrapped_dek;
  if (start.mode == 0) {
    edek.assign(in.bytes(sizeof(_key)));
  } else if (start.mode == 1) {
    *edek = fixed_record(s);
    kek.assign(in.bytes(sizeof(_kek)));
  } else {
    wrapped_dek = wrap_and_mutate(s, in, edek);
  }
  Bytes dek_before;
  int r =
      checked_call(s.unwrap, edek, dek, kek, "the wrapped record was written",
                   "the KEK record was written", &dek_before);
  check_unwrap(s, r, edek, dek, dek_before, kek);
  // Empty in modes 0 and 1, and when a mutation hit a byte that counts; check_unwrap() alone
  // judges those cases.
  if (!wrapped_dek.empty()) {
    ZUL_FUZZ_CHECK(r == 0,
                   "a wrapped record with ignored bytes changed "
                   "failed to unwrap");
    ZUL_FUZZ_CHECK(dek->len == wrapped_dek.size() &&
                       memcmp(dek->buf, wrapped_dek.data(), dek->len) == 0,
                   "round trip gave back another DEK");
  }
}

}  // namespace zul_fuzz
