// SPDX-License-Identifier: Apache-2.0
// ecdh_deriveSS in both modes, on caller-supplied request and key records.
//
// Input: mode byte, fill byte for the result record, then by mode
//   0  a 408-byte request record; the key record is the fixed public KEK
//      for a type-7 request and the fixed private KEK otherwise;
//   1  a request choice (type 7, or type 6 carrying the fixed public KEK)
//      and a 524-byte key record;
//   2  byte mutations of a given-key request made from the result of a
//      fresh-pair call under the fixed public KEK, answered with the fixed
//      private KEK.
//
// Properties: the request and the key record are never written; every
// failure leaves the result record byte for byte as it was; a success has
// the layout of its type (9: the fresh public record, zero padded, then a
// _ss_key of len 32; 8: one _ss_key), keeps the bytes behind it, and its
// secret is SHA-256 of the x coordinate an independent computation gives;
// an agreement that cannot be computed never succeeds, one that can with
// the fixed keys always does; the two modes pair up.

#include "support/fuzz_support.h"
#include "support/log_check.h"

namespace {

using zul_fuzz::Bytes;
using zul_fuzz::Guarded;

// |b| (n bytes) without its leading zero bytes equals the fixed public KEK.
bool is_fixed_pub(const uint8_t* b, size_t n) {
  const _kek& pub = zul_fuzz::fixed_keys().ecdh_pub;
  while (n > 0 && *b == 0) ++b, --n;
  return n == pub.len && memcmp(b, pub.buf, n) == 0;
}

bool is_fixed_priv(const _kek& k) {
  const _kek& priv = zul_fuzz::fixed_keys().ecdh_priv;
  return k.len == priv.len && memcmp(k.buf, priv.buf, priv.len) == 0;
}

void check_fresh_pair(int r, const _key& res, const Bytes& before,
                      const _kek& kek) {
  if (r != 0) return;
  const uint8_t* b = res.buf;
  ZUL_FUZZ_CHECK(res.type == DEK_TYPE_SS_WITH_PUB && res.len == 300,
                 "fresh-pair result not type 9, len 300");
  ZUL_FUZZ_CHECK(zul_fuzz::le32(b) == KEK_TYPE_ECDH256_PUB &&
                     zul_fuzz::le32(b + 4) == 65 && b[8] == 0x04,
                 "fresh public record not type 15, len 65, uncompressed");
  ZUL_FUZZ_CHECK(zul_fuzz::ecdh_valid_point(b + 8, 65),
                 "fresh public key not a point of the curve");
  for (size_t i = 8 + 65; i < 264; ++i)
    ZUL_FUZZ_CHECK(b[i] == 0, "fresh public record not zero padded");
  ZUL_FUZZ_CHECK(zul_fuzz::le32(b + 264) == 32, "_ss_key len not 32");
  ZUL_FUZZ_CHECK(zul_fuzz::same_range(reinterpret_cast<const uint8_t*>(&res),
                                      before, 8 + 300, sizeof(_key)),
                 "type-9 result changed bytes behind byte 299");
  ZUL_FUZZ_CHECK(kek.len <= KEK_MAXLEN, "a KEK len beyond its buf accepted");
  ZUL_FUZZ_CHECK(zul_fuzz::ecdh_valid_point(kek.buf, kek.len),
                 "success with a public KEK that is no point");
  if (is_fixed_pub(kek.buf, kek.len)) {
    const _kek& priv = zul_fuzz::fixed_keys().ecdh_priv;
    uint8_t secret[32];
    ZUL_FUZZ_CHECK(
        zul_fuzz::ecdh_session_key(b + 8, 65, priv.buf, priv.len, secret) &&
            memcmp(secret, b + 268, 32) == 0,
        "type-9 secret differs from the reference agreement");
  }
}

void check_given_key(int r, const _key& req, const _key& res,
                     const Bytes& before, const _kek& kek) {
  uint32_t carried_len = zul_fuzz::le32(req.buf + 4);
  if (carried_len > 256) {
    ZUL_FUZZ_CHECK(r == -1, "carried public key longer than 256 accepted");
    return;
  }
  uint8_t secret[32];
  bool computable = kek.len <= KEK_MAXLEN &&
                    zul_fuzz::ecdh_session_key(req.buf + 8, carried_len,
                                               kek.buf, kek.len, secret);
  if (computable && is_fixed_priv(kek))
    ZUL_FUZZ_CHECK(r == 0, "agreement with the fixed private KEK refused");
  if (r != 0) return;
  ZUL_FUZZ_CHECK(res.type == DEK_TYPE_SS && res.len == 36,
                 "given-key result not type 8, len 36");
  ZUL_FUZZ_CHECK(computable, "success without a computable agreement");
  ZUL_FUZZ_CHECK(zul_fuzz::le32(res.buf) == 32, "_ss_key len not 32");
  ZUL_FUZZ_CHECK(memcmp(res.buf + 4, secret, 32) == 0,
                 "type-8 secret differs from the reference agreement");
  ZUL_FUZZ_CHECK(zul_fuzz::same_range(reinterpret_cast<const uint8_t*>(&res),
                                      before, 8 + 36, sizeof(_key)),
                 "type-8 result changed bytes behind byte 35");
}

int derive(const Guarded<_key>& req, const Guarded<_key>& res,
           const Guarded<_kek>& kek) {
  Bytes res_before;
  int r = zul_fuzz::checked_call(ecdh_deriveSS, req, res, kek,
                                 "the request record was written",
                                 "the key record was written", &res_before);
  if (r != 0) {
    ZUL_FUZZ_CHECK(zul_fuzz::same_record(res.bytes(), res_before),
                   "a failure changed the result record");
  }
  if (req->type == DEK_TYPE_SS_REQUEST) {
    check_fresh_pair(r, *res, res_before, *kek);
    if (kek->len <= KEK_MAXLEN && is_fixed_pub(kek->buf, kek->len))
      ZUL_FUZZ_CHECK(r == 0, "fresh-pair call with the fixed KEK failed");
  } else if (req->type == DEK_TYPE_ECDH256_ENC && req->len == 264) {
    check_given_key(r, *req, *res, res_before, *kek);
  } else {
    ZUL_FUZZ_CHECK(r == -1, "a request of another type or len accepted");
  }
  return r;
}

void carry_fixed_pub(_key* req) {
  const _kek& pub = zul_fuzz::fixed_keys().ecdh_pub;
  req->type = DEK_TYPE_ECDH256_ENC;
  req->len = 264;
  zul_fuzz::put_le32(req->buf, KEK_TYPE_ECDH256_PUB);
  zul_fuzz::put_le32(req->buf + 4, pub.len);
  memcpy(req->buf + 8, pub.buf, pub.len);
}

void prepare() {}

void run(zul_fuzz::Input& in) {
  const zul_fuzz::FixedKeys& keys = zul_fuzz::fixed_keys();
  const zul_fuzz::Start start(in, 3);
  Guarded<_key> req, res;
  Guarded<_kek> kek;
  res.fill(start.fill);

  if (start.mode == 0) {
    req.assign(in.bytes(sizeof(_key)));
    *kek = req->type == DEK_TYPE_SS_REQUEST ? keys.ecdh_pub : keys.ecdh_priv;
    derive(req, res, kek);
  } else if (start.mode == 1) {
    if (in.u8() & 1)
      carry_fixed_pub(req.get());
    else
      req->type = DEK_TYPE_SS_REQUEST;
    kek.assign(in.bytes(sizeof(_kek)));
    derive(req, res, kek);
  } else {
    req->type = DEK_TYPE_SS_REQUEST;
    *kek = keys.ecdh_pub;
    ZUL_FUZZ_CHECK(derive(req, res, kek) == 0, "fresh-pair call failed");
    uint8_t secret[32];
    memcpy(secret, res->buf + 268, 32);
    Guarded<_key> given, res8;
    res8.fill(static_cast<uint8_t>(start.fill ^ 0xFF));
    given->type = DEK_TYPE_ECDH256_ENC;
    given->len = 264;
    memcpy(given->buf, res->buf, 264);
    auto mutations = zul_fuzz::read_mutations(in, sizeof(_key));
    bool ignored = true;
    for (const zul_fuzz::Mutation& m : mutations) {
      // Ignored: the carried record's type, its bytes behind its len, and
      // the request's buf behind the carried record.
      size_t o = m.offset;
      if (!((o >= 8 && o < 12) || (o >= 16 + 65 && o < 8 + 264) ||
            o >= 8 + 264))
        ignored = false;
    }
    zul_fuzz::apply_mutations(given.bytes(), mutations);
    *kek = keys.ecdh_priv;
    int r = derive(given, res8, kek);
    if (ignored) {
      ZUL_FUZZ_CHECK(r == 0 && memcmp(res8->buf + 4, secret, 32) == 0,
                     "the two modes do not pair up");
    }
  }
}

}  // namespace

ZUL_FUZZ_TARGET(prepare, run)
