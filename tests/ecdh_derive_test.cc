// SPDX-License-Identifier: Apache-2.0
// ECDH shared-secret derivation for callers: fresh-pair mode (type-7
// request) and given-key mode (type-6 request carrying a public key), their
// pairing, refusals, and the Wycheproof point vectors.

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/ecdh_suite.h"
#include "support/wycheproof_vectors.h"

namespace {

using namespace zul_test::ecdh_suite;  // NOLINT(google-build-using-namespace)

// A given-key request carrying a public-key record of |type| with |point|.
_key given_key_request(const Bytes& point, uint32_t type = 15) {
  // The non-zero fill leaves a known pattern behind the carried record, so the request is not
  // zero-padded where the call has no business reading.
  _key req = filled<_key>(0x3C);
  req.type = DEK_TYPE_ECDH256_ENC;
  // Always the full record size, 264, whatever the length of the point; the refusal tests show 263
  // and 265 being turned away. The point's own length travels separately, at offset 4 of the
  // carried record.
  req.len = sizeof(_kek_short);
  _kek_short carried = key_record<_kek_short>(type, point);
  memcpy(req.buf, &carried, sizeof(carried));
  return req;
}

// Carries no key at all: buf keeps the 0x6B pattern, and the only key input to the call is the KEK
// passed beside the request.
_key fresh_pair_request() {
  _key req = filled<_key>(0x6B);
  req.type = DEK_TYPE_SS_REQUEST;
  req.len = 12345;  // ignored in this mode
  return req;
}

// A type-8 result is 36 bytes: a 4-byte length, then the 32-byte secret at offsets 4 to 35.
Bytes secret_of_type8(const _key& result) {
  return Bytes(result.buf + 4, result.buf + 36);
}

// A type-9 result puts a 264-byte public-key record first and a 4-byte length after it, so the
// secret starts at 264 + 4 = 268 and ends before 300.
Bytes secret_of_type9(const _key& result) {
  return Bytes(result.buf + 268, result.buf + 300);
}

// A fresh-pair derivation against the public KEK |pub| into |result|; the
// call's return.
int derive_fresh(const _kek& pub, _key* result) {
  _key req = fresh_pair_request();
  // A local copy keeps the caller's record out of the call's reach, so one pair can serve several
  // derivations.
  _kek kek = pub;
  return ecdh_deriveSS(&req, result, &kek);
}

// ---------------------------------------------------------------------------
// Fresh-pair mode.

TEST(EcdhDeriveSS, FreshPairResultCarriesTheFreshKeyAndTheSecret) {
  zul_test::LogCapture log;
  const KekPair peer = library_kek_pair();
  // The pattern makes untouched bytes visible: the checks below tell what the call wrote from what
  // it left alone.
  _key result = filled<_key>(0x5A);
  ASSERT_EQ(0, derive_fresh(peer.pub, &result));

  EXPECT_EQ(DEK_TYPE_SS_WITH_PUB, result.type);
  ASSERT_EQ(300u, result.len);
  EXPECT_EQ(KEK_TYPE_ECDH256_PUB, le32(result.buf));
  ASSERT_EQ(65u, le32(result.buf + 4));
  // The point follows the record's type and len, 4 bytes each. Its 65 bytes are the 0x04 marker of
  // an uncompressed point and two 32-byte coordinates.
  const Bytes fresh_point(result.buf + 8, result.buf + 8 + 65);
  EXPECT_EQ(0x04, fresh_point[0]);
  // The 264 - 8 - 65 = 191 bytes after the point must have been zeroed by the call; otherwise the
  // 0x5A fill would still show here.
  EXPECT_TRUE(all_zero(result.buf + 8 + 65, 264 - 8 - 65));
  EXPECT_EQ(32u, le32(result.buf + 264));
  // Nothing past the reported len of 300 may be written.
  EXPECT_EQ(Bytes(DEK_MAXLEN - 300, 0x5A),
            Bytes(result.buf + 300, result.buf + DEK_MAXLEN));
  // The peer's side, computed apart from the library.
  EXPECT_EQ(zul_test::ecdh_session_key(fresh_point, content_of(peer.priv)),
            secret_of_type9(result));
  EXPECT_EQ(Lines{}, log.texts());
}

TEST(EcdhDeriveSS, FreshPairsDiffer) {
  const KekPair peer = library_kek_pair();
  _key a, b;
  ASSERT_EQ(0, derive_fresh(peer.pub, &a));
  ASSERT_EQ(0, derive_fresh(peer.pub, &b));
  // The peer key is the same in both calls, so a difference can come only from a new pair being
  // made for each. Offsets 8 to 72 hold the fresh point.
  EXPECT_NE(Bytes(a.buf + 8, a.buf + 73), Bytes(b.buf + 8, b.buf + 73));
  EXPECT_NE(secret_of_type9(a), secret_of_type9(b));
}

// The two modes pair up: the first 264 bytes of a fresh-pair result, carried
// in a given-key request with the private key matching the fresh-pair KEK,
// give the same secret.
TEST(EcdhDeriveSS, ModesPairUp) {
  zul_test::LogCapture log;
  const KekPair peer = library_kek_pair();
  _key fresh = filled<_key>(0);
  ASSERT_EQ(0, derive_fresh(peer.pub, &fresh));

  _key given = filled<_key>(0x3C);
  given.type = DEK_TYPE_ECDH256_ENC;
  given.len = 264;
  // Only the public-key record is carried over. The secret at offset 268 stays behind, so the
  // second call has to compute it again from the private key.
  memcpy(given.buf, fresh.buf, 264);
  _key result = filled<_key>(0x5A);
  _kek priv = peer.priv;
  ASSERT_EQ(0, ecdh_deriveSS(&given, &result, &priv));
  EXPECT_EQ(DEK_TYPE_SS, result.type);
  ASSERT_EQ(36u, result.len);
  EXPECT_EQ(32u, le32(result.buf));
  // The same secret sits at different offsets, 268 in the type-9 result and 4 in the type-8 one,
  // hence the two helpers.
  EXPECT_EQ(secret_of_type9(fresh), secret_of_type8(result));
  EXPECT_EQ(Bytes(DEK_MAXLEN - 36, 0x5A),
            Bytes(result.buf + 36, result.buf + DEK_MAXLEN));
  EXPECT_EQ(Lines{}, log.texts());
}

// ---------------------------------------------------------------------------
// Given-key mode.

TEST(EcdhDeriveSS, GivenKeySecretMatchesAnIndependentComputation) {
  zul_test::LogCapture log;
  const KekPair a = library_kek_pair();
  const KekPair b = library_kek_pair();
  // Mirrors the calls below: the public half of one pair with the private half of the other,
  // computed without ecdh_deriveSS.
  const Bytes expected =
      zul_test::ecdh_session_key(content_of(a.pub), content_of(b.priv));
  const Bytes point = content_of(a.pub);
  // For a 65-byte point this gives 191 zero bytes and then the point, 256 in all, the largest
  // carried length that is not refused. The secret must not change with the padding.
  Bytes padded(256 - point.size(), 0);
  padded.insert(padded.end(), point.begin(), point.end());
  const struct {
    const char* name;
    _key request;
  } cases[] = {
      {"type 15", given_key_request(point)},
      {"carried type not 15", given_key_request(point, 0xABCD)},
      {"len 256, zero bytes before the point", given_key_request(padded)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _key req = c.request;
    _key result = filled<_key>(0x5A);
    _kek priv = b.priv;
    ASSERT_EQ(0, ecdh_deriveSS(&req, &result, &priv));
    EXPECT_EQ(DEK_TYPE_SS, result.type);
    EXPECT_EQ(36u, result.len);
    EXPECT_EQ(32u, le32(result.buf));
    EXPECT_EQ(expected, secret_of_type8(result));
  }
  EXPECT_EQ(Lines{}, log.texts());
}

// ---------------------------------------------------------------------------
// Refusals: the result record stays as it was, byte for byte.

struct Refusal {
  // One refused call: the inputs and the complete log it must leave, in order. The name is used
  // only for the failure trace.
  std::string name;
  _key request;
  _kek kek;
  Lines lines;
};

void expect_refused(const Refusal& c, zul_test::LogCapture& log) {
  SCOPED_TRACE(c.name);
  _key req = c.request;
  _kek kek = c.kek;
  _key result = filled<_key>(0x5A);
  // The capture is shared by all cases of a test, so lines of earlier calls must go before this
  // one is made.
  log.clear();
  EXPECT_EQ(-1, ecdh_deriveSS(&req, &result, &kek));
  // Compares the whole record, type and len included, so a partly filled header counts as a
  // failure too.
  EXPECT_EQ(Bytes(sizeof(_key), 0x5A), bytes_of(result));
  EXPECT_EQ(c.lines, log.texts());
}

TEST(EcdhDeriveSS, InvalidRequestsAreRefused) {
  zul_test::LogCapture log;
  const KekPair pair = library_kek_pair();
  const Bytes point = content_of(pair.pub);
  std::vector<Refusal> cases;
  // 263 and 265 lie on either side of the accepted 264. The rest of the request stays valid, which
  // leaves len as the only cause of refusal.
  for (uint32_t len : {312u, 344u, 263u, 265u, 0u}) {
    _key req = given_key_request(point);
    req.len = len;
    cases.push_back({"type 6, len " + std::to_string(len),
                     req,
                     pair.priv,
                     {"ecdh: invalid input parameter\n"}});
  }
  // 5 and 8 border the two request types 6 and 7; 8 and 9 are result types, which must not be
  // accepted as requests.
  for (uint32_t type : {0u, 5u, 8u, 9u, 15u}) {
    _key req = given_key_request(point);
    req.type = type;
    cases.push_back({"type " + std::to_string(type),
                     req,
                     pair.priv,
                     {"ecdh: invalid input parameter\n"}});
  }
  for (uint32_t len : {257u, kMinusOne}) {
    _key req = given_key_request(point);
    // Overwrites the len inside the carried record while req.len stays 264. The outer check
    // therefore passes, and the refusal comes from the inner one with its own log line; 257 is one
    // more than the record's 256 bytes.
    memcpy(req.buf + 4, &len, 4);
    cases.push_back({"carried len " + std::to_string(len),
                     req,
                     pair.priv,
                     {"ecdh: data pub key exceeds maximum length\n"}});
  }
  for (const Refusal& c : cases) expect_refused(c, log);
}

TEST(EcdhDeriveSS, RefusedKeysGiveNoSecret) {
  zul_test::LogCapture log;
  const KekPair pair = library_kek_pair();
  Bytes off_curve = content_of(pair.pub);
  // Changes the last byte of the y coordinate only. Length and 0x04 marker stay right, so the
  // point can be rejected only for not being on the curve.
  off_curve.back() ^= 1;
  const Lines bad_point = {
      "EC_POINT_bn2point error!\n", "ecdh_setDPub error..\n",
      "__ecdh_compute set_pubkey failed\n", "ecdh: failed to compute ss"};
  // A private scalar must lie between 1 and the group order minus 1, so zero is refused when the
  // key is set. The lines run from the innermost failure outwards.
  const Lines bad_scalar = {"Failed to EC_KEY_set_private_key..\n",
                            "__ecdh_compute set_prikey failed\n",
                            "ecdh: failed to compute ss"};
  const Refusal cases[] = {
      {"fresh pair, KEK off the curve", fresh_pair_request(),
       key_record<_kek>(15, off_curve), bad_point},
      {"fresh pair, empty KEK", fresh_pair_request(), key_record<_kek>(15, {}),
       bad_point},
      {"given key, carried point off the curve", given_key_request(off_curve),
       pair.priv, bad_point},
      {"given key, zero scalar", given_key_request(content_of(pair.pub)),
       key_record<_kek>(16, Bytes(32, 0)), bad_scalar},
  };
  for (const Refusal& c : cases) expect_refused(c, log);
}

// The KEK's len is checked before its buf is read (a guard page follows
// the record).
TEST(EcdhDeriveSS, KekLengthAboveTheRecordIsRefused) {
  zul_test::LogCapture log;
  const KekPair pair = library_kek_pair();
  for (bool fresh : {true, false}) {
    for (uint32_t len : {517u, kMinusOne}) {
      SCOPED_TRACE(testing::Message()
                   << (fresh ? "fresh pair" : "given key") << ", len " << len);
      zul_test::Guarded<_kek> kek;
      *kek.get() = fresh ? pair.pub : pair.priv;
      // Set after a valid key was copied in, so the length alone is at fault.
      kek->len = len;
      _key req = fresh ? fresh_pair_request()
                       : given_key_request(content_of(pair.pub));
      _key result = filled<_key>(0x5A);
      log.clear();
      // Passes the guarded record itself; a copy on the stack would have no guard page behind it.
      EXPECT_EQ(-1, ecdh_deriveSS(&req, &result, kek.get()));
      EXPECT_EQ(Bytes(sizeof(_key), 0x5A), bytes_of(result));
      EXPECT_EQ(Lines{"ecdh: key length exceeds maximum length\n"},
                log.texts());
    }
  }
}

// An agreement that fails after both keys were loaded hands out no secret,
// in either mode; fresh-pair mode's own length must not hide it.
TEST(EcdhDeriveSS, AgreementFailureAfterBothKeysLoadedGivesNoSecret) {
  zul_test::LogCapture log;
  // Made before the override is installed, so the failing agreement can affect only the
  // derivations under test.
  const KekPair pair = library_kek_pair();
  for (const auto& f : zul_test::kFailingAgreements) {
    // A named object, so that it lives through both calls of this iteration; a temporary would be
    // gone before the first.
    zul_test::AgreementOverride failing(f.fn);
    const Lines lines = {"__ecdh_compute : ECDH_compute_key failed. [" +
                             std::to_string(f.reported) + "]\n",
                         "ecdh: failed to compute ss"};
    expect_refused({std::string(f.name) + ", fresh pair", fresh_pair_request(),
                    pair.pub, lines},
                   log);
    expect_refused({std::string(f.name) + ", given key",
                    given_key_request(content_of(pair.pub)), pair.priv, lines},
                   log);
  }
}

// ---------------------------------------------------------------------------
// Wycheproof ECDH vectors with encoded points, run in given-key mode.

// Valid cases give SHA-256 of the listed shared secret; invalid ones are
// refused with the result untouched; an acceptable one (a compressed point)
// may go either way, but a secret handed out must be right.
TEST(WycheproofVectors, EcdhSecp256r1Points) {
  namespace wp = zul_test::wycheproof;
  zul_test::wycheproof::Json root;
  ZUL_LOAD_WYCHEPROOF_OR_SKIP(root, "ecdh_secp256r1_ecpoint_test.json");
  zul_test::LogCapture log;
  wp::for_each_test(root, [](const zul_test::wycheproof::Json& group,
                             const zul_test::wycheproof::Json& test) {
    ASSERT_EQ("secp256r1", wp::string_member(group, "curve"));
    const Bytes pub = wp::hex_member(test, "public");
    const Bytes priv_bytes = wp::hex_member(test, "private");
    const Bytes shared = wp::hex_member(test, "shared");
    const wp::Expect expect = wp::expected(test);
    ASSERT_LE(pub.size(), KEK_SHORT_MAXLEN);
    ASSERT_LE(priv_bytes.size(), KEK_MAXLEN);

    _key req = given_key_request(pub);
    _kek priv = key_record<_kek>(KEK_TYPE_ECDH256_PRIV, priv_bytes);
    _key result = filled<_key>(0x5A);
    const int rc = ecdh_deriveSS(&req, &result, &priv);
    if (expect == wp::Expect::kValid) {
      EXPECT_EQ(0, rc);
    } else if (expect == wp::Expect::kInvalid) {
      EXPECT_EQ(-1, rc);
    }
    if (rc == 0) {
      EXPECT_EQ(DEK_TYPE_SS, result.type);
      EXPECT_EQ(36u, result.len);
      EXPECT_EQ(32u, le32(result.buf));
      EXPECT_EQ(zul_test::sha256(shared), secret_of_type8(result));
    } else {
      EXPECT_EQ(Bytes(sizeof(_key), 0x5A), bytes_of(result));
    }
  });
}

}  // namespace
