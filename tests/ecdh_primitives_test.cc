// SPDX-License-Identifier: Apache-2.0
// P-256 key pairs, point and scalar encodings, the SHA-256 derivation and
// the key agreement on records and on byte strings.

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "common/backend.h"
#include "pubkey/ecdh_internal.h"
#include "support/agreement_override.h"
#include "support/bytes.h"
#include "support/guarded_record.h"
#include "support/library_keys.h"
#include "support/log_capture.h"
#include "support/oracles.h"
#include "zul_crypto.h"

namespace {

using zul_test::all_zero;
using zul_test::Bytes;
using zul_test::content_of;
using zul_test::filled;
using zul_test::key_record;
using Lines = std::vector<std::string>;

// Builds an expected log line printf-style. The format attribute lets the compiler check the
// arguments against fmt. A line that does not fit buf records a test failure and comes back empty,
// so a cut-off line is not compared as if it were whole.
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text needs without its terminator, so 255 characters
  // still fit and a result of 256 already means truncation.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) {
    ADD_FAILURE() << "expected line does not fit: " << fmt;
    return std::string();
  }
  return buf;
}

// The lines of the null-object tests, formatted as the library formats them.
std::string get_dpub_args_line(const void* ctx, const void* key) {
  return format("%s :: invalid arguments.. ctx:%p pub_key:%p\n", "ecdh_getDPub",
                ctx, key);
}
// Takes the pointers in the order the line prints them, group before ctx, while ecdh_setDPub
// itself takes ctx before group. Callers must not copy the argument order of the call.
std::string set_dpub_args_line(const void* group, const void* ctx,
                               const void* key) {
  return format("%s :: invalid arguments.. group:%p ctx:%p pub_key:%p\n",
                "ecdh_setDPub", group, ctx, key);
}
std::string set_dpri_args_line(const void* ctx, const void* key) {
  return format("%s :: invalid arguments.. group:%p pub_key:%p\n",
                "ecdh_setDPri", ctx, key);
}

// The two records of one generated P-256 key pair, kept together so that a test can cross the
// public half of one pair with the private half of another.
struct Pair {
  _kek pub;
  _kek priv;
};

Pair make_pair() {
  Pair p = {filled<_kek>(0), filled<_kek>(0)};
  // EXPECT, because the ASSERT macros need a function returning void. When generation fails the
  // failure is recorded and the records are returned as they stand, so callers have to cope with
  // an empty point.
  EXPECT_EQ(0, ecdh_GenKeyPair(&p.pub, &p.priv));
  return p;
}

// A valid point with its last byte changed, which leaves the curve. A point
// that is empty (its key generation failed) has no last byte: that is a
// failure of the test, not a write before the vector's storage.
Bytes off_curve(Bytes point) {
  if (point.empty()) {
    ADD_FAILURE() << "no point to move off the curve";
    return point;
  }
  // The last byte of an uncompressed point is the low byte of y. For one x at most two values of y
  // lie on the curve, y and p - y, so moving a random y by one leaves it.
  point.back() ^= 1;
  return point;
}

// ---------------------------------------------------------------------------
// Key pairs.

template <typename Record>
class KeyPairTest : public ::testing::Test {
 protected:
  // Overloads on the record type choose the generator under test: _kek goes to ecdh_GenKeyPair,
  // and _kek_short below goes to ecdh_gen_keypair. The typed tests can then share one body.
  static int generate(_kek* pub, _kek* priv) {
    return ecdh_GenKeyPair(pub, priv);
  }
  static int generate(_kek_short* pub, _kek_short* priv) {
    return ecdh_gen_keypair(pub, priv);
  }
};
using KeyRecords = ::testing::Types<_kek, _kek_short>;
// Each TYPED_TEST of this suite is instantiated once per record type in KeyRecords, so a new
// record type needs an entry there and an overload of generate.
TYPED_TEST_SUITE(KeyPairTest, KeyRecords);

// The records start filled with 0xA5, so a byte the generator leaves unwritten shows up in the
// zero checks on the tails. Several rounds are run because the length of the scalar varies from
// pair to pair.
TYPED_TEST(KeyPairTest, WritesWholeRecordsHoldingAMatchingPair) {
  zul_test::LogCapture log;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    TypeParam pub = filled<TypeParam>(0xA5);
    TypeParam priv = filled<TypeParam>(0xA5);
    ASSERT_EQ(0, this->generate(&pub, &priv));
    EXPECT_EQ(KEK_TYPE_ECDH256_PUB, pub.type);
    // Fatal on mismatch, since the offsets below assume this length: one prefix byte, 32 bytes of
    // x and 32 bytes of y.
    ASSERT_EQ(65u, pub.len);
    EXPECT_EQ(0x04, pub.buf[0]);
    EXPECT_TRUE(all_zero(pub.buf + 65, sizeof(pub.buf) - 65));
    EXPECT_EQ(KEK_TYPE_ECDH256_PRIV, priv.type);
    ASSERT_GE(priv.len, 1u);
    // Both bounds on len must hold before it serves as an offset; with a larger value the
    // subtraction in the tail check could wrap around.
    ASSERT_LE(priv.len, 32u);
    EXPECT_NE(0, priv.buf[0]) << "scalar not of minimal length";
    EXPECT_TRUE(all_zero(priv.buf + priv.len, sizeof(priv.buf) - priv.len));
    // Ties the halves together: the oracle recomputes the public point from the stored scalar, and
    // the result must equal the stored point byte for byte.
    EXPECT_EQ(zul_test::p256_public(content_of(priv)), content_of(pub));
  }
  EXPECT_EQ(Lines{}, log.texts());
}

// The scalars are random and about 256 bits long, so an accidental repeat is out of practical
// reach and equality here points to a generator that repeats itself.
TYPED_TEST(KeyPairTest, TwoPairsDiffer) {
  TypeParam pub1, priv1, pub2, priv2;
  ASSERT_EQ(0, this->generate(&pub1, &priv1));
  ASSERT_EQ(0, this->generate(&pub2, &priv2));
  EXPECT_NE(content_of(pub1), content_of(pub2));
  EXPECT_NE(content_of(priv1), content_of(priv2));
}

// About one scalar in 256 has a zero top byte; it is stored in 31 bytes (or
// fewer) and must agree exactly as its 32-byte form does.
TEST(EcdhKeyPair, ShortScalarIsMinimalAndAgreesAsItsPaddedForm) {
  Pair pair{};
  bool found = false;
  // The loop tests found before generating again, so pair still holds the short scalar when it
  // ends. The chance of 20000 misses at 255/256 each is about 10^-34, so the bound does not make
  // the test flaky.
  for (int i = 0; i < 20000 && !found; ++i) {
    ASSERT_EQ(0, ecdh_GenKeyPair(&pair.pub, &pair.priv));
    found = pair.priv.len < 32;
  }
  ASSERT_TRUE(found) << "no short scalar in 20000 pairs";
  EXPECT_NE(0, pair.priv.buf[0]);
  EXPECT_TRUE(all_zero(pair.priv.buf + pair.priv.len,
                       sizeof(pair.priv.buf) - pair.priv.len));
  const Bytes scalar = content_of(pair.priv);
  EXPECT_EQ(zul_test::p256_public(scalar), content_of(pair.pub));

  // Rebuilds the fixed-width form: a 31-byte scalar gets one zero byte in front, a 30-byte one
  // gets two.
  Bytes padded(32 - scalar.size(), 0);
  padded.insert(padded.end(), scalar.begin(), scalar.end());
  _kek padded_priv = key_record<_kek>(KEK_TYPE_ECDH256_PRIV, padded);
  Pair peer = make_pair();
  _key short_key, padded_key;
  ASSERT_EQ(0, zul::ecdh_compute(&peer.pub, &pair.priv, &short_key));
  ASSERT_EQ(0, zul::ecdh_compute(&peer.pub, &padded_priv, &padded_key));
  // Compares whole records, not just the key bytes. Both were declared without initial values, so
  // this also relies on ecdh_compute writing type, len and the unused tail of buf.
  EXPECT_EQ(0, memcmp(&short_key, &padded_key, sizeof(_key)));
  EXPECT_EQ(zul_test::ecdh_session_key(content_of(peer.pub), scalar),
            Bytes(short_key.buf, short_key.buf + 32));
}

// ---------------------------------------------------------------------------
// Agreement.

TEST(EcdhCompute, BothSidesGetSha256OfTheSharedX) {
  zul_test::LogCapture log;
  Pair a = make_pair();
  Pair b = make_pair();
  // The non-zero fill makes the zero check on the tail meaningful: those bytes must have been
  // cleared by the call.
  _key ab = filled<_key>(0xEE);
  _key ba = filled<_key>(0xEE);
  // The public half of one side meets the private half of the other, in both directions. Both
  // calls multiply the base point by the same two scalars, so the results must be identical.
  ASSERT_EQ(0, zul::ecdh_compute(&a.pub, &b.priv, &ab));
  ASSERT_EQ(0, zul::ecdh_compute(&b.pub, &a.priv, &ba));
  EXPECT_EQ(DEK_TYPE_PLAIN, ab.type);
  EXPECT_EQ(32u, ab.len);
  EXPECT_TRUE(all_zero(ab.buf + 32, sizeof(ab.buf) - 32));
  EXPECT_EQ(0, memcmp(&ab, &ba, sizeof(_key)));
  EXPECT_EQ(zul_test::ecdh_session_key(content_of(a.pub), content_of(b.priv)),
            Bytes(ab.buf, ab.buf + 32));

  // The byte-string entry point has to give the same 32 bytes as the record one, although it
  // writes an _ss_key and takes explicit lengths.
  _ss_key ss = filled<_ss_key>(0xEE);
  ASSERT_EQ(0, zul::__ecdh_compute(a.pub.buf, a.pub.len, b.priv.buf, b.priv.len,
                                   &ss));
  EXPECT_EQ(32u, ss.len);
  EXPECT_EQ(0, memcmp(ss.buf, ab.buf, 32));
  EXPECT_EQ(Lines{}, log.texts());
}

// Z is hashed at its full 32 bytes, leading zero bytes included.
TEST(EcdhCompute, SharedXWithZeroTopByteIsHashedAtFullLength) {
  bool found = false;
  for (int i = 0; i < 20000 && !found; ++i) {
    Pair a = make_pair();
    Pair b = make_pair();
    // The oracle computes the raw shared x, so the search for a zero top byte does not depend on
    // the library under test. About one pair of keys in 256 qualifies.
    const Bytes z =
        zul_test::ecdh_shared_x(content_of(a.pub), content_of(b.priv));
    ASSERT_EQ(32u, z.size());
    if (z[0] != 0) continue;
    found = true;
    _key key;
    ASSERT_EQ(0, zul::ecdh_compute(&a.pub, &b.priv, &key));
    // The expected digest covers all 32 bytes of z. Hashing z as a minimal number would drop its
    // first byte and give another digest.
    EXPECT_EQ(zul_test::sha256(z), Bytes(key.buf, key.buf + 32));
  }
  EXPECT_TRUE(found) << "no shared x with a zero top byte";
}

// A scalar and a point may be given with extra leading zero bytes; the
// result is that of their minimal forms.
TEST(EcdhCompute, LeadingZeroBytesOfKeysAreIgnored) {
  // A scalar below 2^240: 30 bytes in minimal form.
  Bytes scalar(30);
  // The first byte is 0x3D, so the minimal form really has 30 bytes. Later values pass 255 and
  // wrap in the cast, for example 61 + 7 * 28 = 257 becomes 1.
  for (size_t i = 0; i < scalar.size(); ++i) {
    scalar[i] = static_cast<unsigned char>(0x3D + 7 * i);
  }
  Pair peer = make_pair();
  const Bytes point = content_of(peer.pub);
  const Bytes expected = zul_test::ecdh_session_key(point, scalar);
  ASSERT_EQ(32u, expected.size());
  // Two zero bytes bring the scalar to its usual 32 bytes and three take it to 33, past the fixed
  // width. Forty zero bytes make the point 105 bytes long, well above any real encoding.
  for (size_t scalar_zeros : {0u, 2u, 3u}) {
    for (size_t point_zeros : {0u, 1u, 40u}) {
      SCOPED_TRACE(testing::Message()
                   << scalar_zeros << " zero bytes before "
                   << "the scalar, " << point_zeros << " before the point");
      Bytes s(scalar_zeros, 0), p(point_zeros, 0);
      s.insert(s.end(), scalar.begin(), scalar.end());
      p.insert(p.end(), point.begin(), point.end());
      _kek pub = key_record<_kek>(KEK_TYPE_ECDH256_PUB, p);
      _kek priv = key_record<_kek>(KEK_TYPE_ECDH256_PRIV, s);
      // Each combination goes through the record form and then the byte-string form, and both are
      // held to the one value computed from the unpadded keys.
      _key key;
      ASSERT_EQ(0, zul::ecdh_compute(&pub, &priv, &key));
      EXPECT_EQ(expected, Bytes(key.buf, key.buf + 32));
      _ss_key ss;
      ASSERT_EQ(0, zul::__ecdh_compute(
                       p.data(), static_cast<unsigned>(p.size()), s.data(),
                       static_cast<unsigned>(s.size()), &ss));
      EXPECT_EQ(expected, Bytes(ss.buf, ss.buf + 32));
    }
  }
}

// One encoding that must be refused; name labels the case in the failure trace.
struct RefusedPoint {
  const char* name;
  Bytes point;
};

// Derives most cases from a freshly generated valid point, so each of those is a single change
// away from an encoding that is accepted.
std::vector<RefusedPoint> refused_points() {
  const Bytes valid = content_of(make_pair().pub);
  Bytes compressed_off_curve(33, 0);
  compressed_off_curve[0] = 0x02;
  compressed_off_curve[32] = 0x01;  // x = 1 names no point of P-256
  return {
      {"empty", {}},
      {"65 zero bytes", Bytes(65, 0)},
      {"not on the curve", off_curve(valid)},
      {"not on the curve, after zero bytes",
       [&] {
         // Leading zero bytes are dropped before decoding, so this case shows that the point left
         // after dropping them is still checked against the curve.
         Bytes p(3, 0);
         Bytes bad = off_curve(valid);
         p.insert(p.end(), bad.begin(), bad.end());
         return p;
       }()},
      {"truncated point", Bytes(valid.begin(), valid.end() - 1)},
      {"point with a trailing byte",
       [&] {
         // A zero byte at the end is not dropped as one at the front is: it makes the encoding 66
         // bytes long and must be refused.
         Bytes p = valid;
         p.push_back(0);
         return p;
       }()},
      {"compressed x of no point", compressed_off_curve},
  };
}

// A refused point fails before the private key is read, and leaves the
// output all zero.
TEST(EcdhCompute, RefusedPointsFailWithTheirLines) {
  zul_test::LogCapture log;
  Pair own = make_pair();
  for (const RefusedPoint& c : refused_points()) {
    SCOPED_TRACE(c.name);
    _kek pub = key_record<_kek>(KEK_TYPE_ECDH256_PUB, c.point);
    _key key = filled<_key>(0xEE);
    // Clearing before each call lets the exact comparison below see the lines of that call alone,
    // free of those from earlier cases.
    log.clear();
    EXPECT_EQ(-1, zul::ecdh_compute(&pub, &own.priv, &key));
    EXPECT_TRUE(all_zero(reinterpret_cast<unsigned char*>(&key), sizeof(key)));
    EXPECT_EQ((Lines{"EC_POINT_bn2point error!\n", "ecdh_setDPub error..\n",
                     "ecdh_compute set_pubkey failed\n"}),
              log.texts());

    // The private key given as a length that cannot be read would add a
    // line of its own if it were read.
    _ss_key ss = filled<_ss_key>(0xEE);
    log.clear();
    // 0x80000000 is 2^31, one more than a 32-bit int holds. The expected lines contain nothing
    // about reading the scalar, which shows that the point was refused first.
    EXPECT_EQ(-1, zul::__ecdh_compute(pub.buf, pub.len, own.priv.buf,
                                      0x80000000u, &ss));
    EXPECT_TRUE(all_zero(reinterpret_cast<unsigned char*>(&ss), sizeof(ss)));
    EXPECT_EQ((Lines{"EC_POINT_bn2point error!\n", "ecdh_setDPub error..\n",
                     "__ecdh_compute set_pubkey failed\n"}),
              log.texts());
  }
}

// The peer's point is valid throughout, so the failure has to come from the scalar. The accepted
// range is 1 to n - 1, and the table touches both ends of it from outside.
TEST(EcdhCompute, RefusedScalarsFailWithTheirLines) {
  zul_test::LogCapture log;
  Pair peer = make_pair();
  const Bytes order = zul_test::bn_to_32(EC_GROUP_get0_order(zul_test::p256()));
  Bytes order_plus_one = order;
  order_plus_one.back() += 1;  // the order ends in 0x51
  const struct {
    const char* name;
    Bytes scalar;
  } cases[] = {
      {"empty", {}},
      {"zero", Bytes(32, 0)},
      {"the group order", order},
      {"above the group order", order_plus_one},
      {"2^256 - 1", Bytes(32, 0xFF)},
      {"33 bytes", Bytes(33, 0x01)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _kek priv = key_record<_kek>(KEK_TYPE_ECDH256_PRIV, c.scalar);
    _key key = filled<_key>(0xEE);
    log.clear();
    EXPECT_EQ(-1, zul::ecdh_compute(&peer.pub, &priv, &key));
    EXPECT_TRUE(all_zero(reinterpret_cast<unsigned char*>(&key), sizeof(key)));
    EXPECT_EQ((Lines{"Failed to EC_KEY_set_private_key..\n",
                     "ecdh_compute set_prikey failed\n"}),
              log.texts());

    _ss_key ss = filled<_ss_key>(0xEE);
    log.clear();
    // The byte-string form logs the same first line; the second differs only in the function name
    // it carries.
    EXPECT_EQ(-1, zul::__ecdh_compute(peer.pub.buf, peer.pub.len, priv.buf,
                                      priv.len, &ss));
    EXPECT_TRUE(all_zero(reinterpret_cast<unsigned char*>(&ss), sizeof(ss)));
    EXPECT_EQ((Lines{"Failed to EC_KEY_set_private_key..\n",
                     "__ecdh_compute set_prikey failed\n"}),
              log.texts());
  }
}

// The buffer holds one byte while the length claims 0xFFFFFFFF, which is -1 as a 32-bit int. The
// refusal must come at the conversion step, hence a BN_bin2bn line where the out-of-range scalars
// give a set_private_key line.
TEST(EcdhCompute, UnreadableScalarLengthIsRefused) {
  zul_test::LogCapture log;
  Pair peer = make_pair();
  unsigned char scalar[1] = {1};
  _ss_key ss = filled<_ss_key>(0xEE);
  EXPECT_EQ(-1, zul::__ecdh_compute(peer.pub.buf, peer.pub.len, scalar,
                                    0xFFFFFFFFu, &ss));
  EXPECT_TRUE(all_zero(reinterpret_cast<unsigned char*>(&ss), sizeof(ss)));
  EXPECT_EQ(
      (Lines{"failed to BN_bin2bn.. \n", "__ecdh_compute set_prikey failed\n"}),
      log.texts());
}

// A point length that cannot be a byte-string length is refused before the
// point is read, by the agreement and by the decoder alike.
TEST(EcdhCompute, UnreadablePointLengthIsRefused) {
  zul_test::LogCapture log;
  Pair own = make_pair();
  const unsigned char point[1] = {4};
  _ss_key ss = filled<_ss_key>(0xEE);
  EXPECT_EQ(-1, zul::__ecdh_compute(point, 0xFFFFFFFFu, own.priv.buf,
                                    own.priv.len, &ss));
  EXPECT_TRUE(all_zero(reinterpret_cast<unsigned char*>(&ss), sizeof(ss)));
  EXPECT_EQ(
      (Lines{"failed to BN_bin2bn.. \n", "__ecdh_compute set_pubkey failed\n"}),
      log.texts());

  zul::BnCtxPtr ctx(BN_CTX_new());
  zul::EcKeyPtr key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  ASSERT_TRUE(ctx && key);
  log.clear();
  // Calls the decoder directly with -1, the int counterpart of the length used above. Just one
  // line is expected, because the second line above is added by the agreement around it.
  EXPECT_EQ(-1, zul::ecdh_setDPub(ctx.get(), EC_KEY_get0_group(key.get()),
                                  point, -1, key.get()));
  EXPECT_EQ((Lines{"failed to BN_bin2bn.. \n"}), log.texts());
}

// A key record whose len exceeds its buf is refused without a read past the
// record (the guard page behind it would fault).
TEST(EcdhCompute, KeyLengthAboveTheRecordIsRefused) {
  zul_test::LogCapture log;
  Pair pair = make_pair();
  for (bool bad_pub : {true, false}) {
    SCOPED_TRACE(bad_pub ? "public record" : "private record");
    // 517 is one byte more than a record's buf holds, 0x10000 is far beyond it, and 0xFFFFFFFF
    // would turn negative if it were narrowed to an int.
    for (uint32_t len : {517u, 0x10000u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(len);
      zul_test::Guarded<_kek> guarded;
      *guarded.get() = bad_pub ? pair.pub : pair.priv;
      // The rest of the record stays a valid key, so the refusal can be put down to len and
      // nothing else.
      guarded->len = len;
      _key key = filled<_key>(0xEE);
      log.clear();
      // The bad record takes the public or the private position while its partner stays valid.
      // Both positions must give the same single line.
      EXPECT_EQ(-1, bad_pub
                        ? zul::ecdh_compute(guarded.get(), &pair.priv, &key)
                        : zul::ecdh_compute(&pair.pub, guarded.get(), &key));
      EXPECT_TRUE(
          all_zero(reinterpret_cast<unsigned char*>(&key), sizeof(key)));
      EXPECT_EQ(Lines{"ecdh_compute : key length exceeds KEK_MAXLEN\n"},
                log.texts());
    }
  }
}

// The libcrypto's agreement can fail after both keys were accepted; no
// session key or secret may then come out, whatever the derivation wrote.
TEST(EcdhCompute, AgreementFailureAfterBothKeysLoadedIsReported) {
  zul_test::LogCapture log;
  Pair a = make_pair();
  Pair b = make_pair();
  for (const auto& f : zul_test::kFailingAgreements) {
    SCOPED_TRACE(f.name);
    // Declared inside the loop, so each override lives for one table entry. It has to stay in
    // scope across both agreement calls below.
    zul_test::AgreementOverride failing(f.fn);
    _key key = filled<_key>(0xEE);
    log.clear();
    EXPECT_EQ(-1, zul::ecdh_compute(&a.pub, &b.priv, &key));
    EXPECT_TRUE(all_zero(reinterpret_cast<unsigned char*>(&key), sizeof(key)));
    // The number in brackets is the failing agreement's own result, taken from the table entry, so
    // the line must report what the call returned.
    EXPECT_EQ(Lines{format("ecdh_compute : ECDH_compute_key failed. [%d]\n",
                           f.reported)},
              log.texts());

    _ss_key ss = filled<_ss_key>(0xEE);
    log.clear();
    EXPECT_EQ(-1, zul::__ecdh_compute(a.pub.buf, a.pub.len, b.priv.buf,
                                      b.priv.len, &ss));
    // The whole record must be zero, len included, so a caller that overlooks the return code
    // finds neither secret bytes nor a usable length.
    EXPECT_TRUE(all_zero(reinterpret_cast<unsigned char*>(&ss), sizeof(ss)));
    EXPECT_EQ(Lines{format("__ecdh_compute : ECDH_compute_key failed. [%d]\n",
                           f.reported)},
              log.texts());
  }
}

// ---------------------------------------------------------------------------
// Encodings.

TEST(EcdhEncoding, GetDPubWritesTheUncompressedPoint) {
  zul::BnCtxPtr ctx(BN_CTX_new());
  zul::EcKeyPtr key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  ASSERT_TRUE(key && EC_KEY_generate_key(key.get()) == 1);
  unsigned char out[256];
  // Fills all 256 bytes, since the test expects ecdh_getDPub to clear the rest of the area as well
  // as write the 65-byte point.
  memset(out, 0xEE, sizeof(out));
  ASSERT_EQ(65, zul::ecdh_getDPub(ctx.get(), key.get(), out));
  // Extracts the private scalar in minimal form, 31 bytes when the top byte is zero, so that the
  // oracle can derive the expected point independently.
  const Bytes scalar = [&] {
    const BIGNUM* d = EC_KEY_get0_private_key(key.get());
    Bytes s(static_cast<size_t>(BN_num_bytes(d)));
    BN_bn2bin(d, s.data());
    return s;
  }();
  EXPECT_EQ(zul_test::p256_public(scalar), Bytes(out, out + 65));
  EXPECT_TRUE(all_zero(out + 65, sizeof(out) - 65));
}

TEST(EcdhEncoding, GetDPubFailuresLeaveTheAreaZero) {
  zul_test::LogCapture log;
  zul::BnCtxPtr ctx(BN_CTX_new());
  // This key has its curve set but no key pair generated, so EC_KEY_get0_public_key returns null
  // for it. That reaches the failure behind the argument checks.
  zul::EcKeyPtr no_point(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  unsigned char out[256];

  memset(out, 0xEE, sizeof(out));
  EXPECT_EQ(-1, zul::ecdh_getDPub(nullptr, no_point.get(), out));
  EXPECT_TRUE(all_zero(out, sizeof(out)));
  // The area is filled again before each call, because the previous call has just zeroed it and
  // the check would otherwise pass without any work being done.
  memset(out, 0xEE, sizeof(out));
  EXPECT_EQ(-1, zul::ecdh_getDPub(ctx.get(), nullptr, out));
  EXPECT_TRUE(all_zero(out, sizeof(out)));
  memset(out, 0xEE, sizeof(out));
  EXPECT_EQ(-1, zul::ecdh_getDPub(ctx.get(), no_point.get(), out));
  EXPECT_TRUE(all_zero(out, sizeof(out)));

  EXPECT_EQ((Lines{get_dpub_args_line(nullptr, no_point.get()),
                   get_dpub_args_line(ctx.get(), nullptr),
                   "failed to EC_KEY_get0_public_key..\n"}),
            log.texts());
}

TEST(EcdhEncoding, SetDPubAndSetDPriTestTheirObjects) {
  zul_test::LogCapture log;
  zul::BnCtxPtr ctx(BN_CTX_new());
  zul::EcKeyPtr key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  const EC_GROUP* group = EC_KEY_get0_group(key.get());
  Bytes point = content_of(make_pair().pub);
  unsigned char scalar[1] = {7};
  void* null = nullptr;

  // Each of these five calls passes exactly one null object and valid values elsewhere, so each
  // must produce its own line. The log is compared once at the end, which fixes the order of the
  // calls.
  EXPECT_EQ(-1, zul::ecdh_setDPub(nullptr, group, point.data(), 65, key.get()));
  EXPECT_EQ(-1,
            zul::ecdh_setDPub(ctx.get(), nullptr, point.data(), 65, key.get()));
  EXPECT_EQ(-1, zul::ecdh_setDPub(ctx.get(), group, point.data(), 65, nullptr));
  EXPECT_EQ(-1, zul::ecdh_setDPri(nullptr, scalar, 1, key.get()));
  EXPECT_EQ(-1, zul::ecdh_setDPri(ctx.get(), scalar, 1, nullptr));
  const void* g = group;
  void* c = ctx.get();
  void* k = key.get();
  EXPECT_EQ(
      (Lines{set_dpub_args_line(g, null, k), set_dpub_args_line(null, c, k),
             set_dpub_args_line(g, c, null), set_dpri_args_line(null, k),
             set_dpri_args_line(c, null)}),
      log.texts());

  // The key's own group, and an equal group of another object.
  log.clear();
  EXPECT_EQ(0,
            zul::ecdh_setDPub(ctx.get(), group, point.data(), 65, key.get()));
  zul::EcKeyPtr other(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  // zul_test::p256() is a different EC_GROUP object from the one inside the key, so the group has
  // to be matched by value and not by pointer.
  EXPECT_EQ(0, zul::ecdh_setDPub(ctx.get(), zul_test::p256(), point.data(), 65,
                                 other.get()));
  EXPECT_EQ(0, zul::ecdh_setDPri(ctx.get(), scalar, 1, key.get()));
  EXPECT_EQ(Lines{}, log.texts());
}

// A stored point longer than any encoding of a point is refused before it
// is decoded, whatever its length up to a whole key record. Each starts
// with a valid point and a non-zero byte, so no byte is dropped on the way
// through a number.
TEST(EcdhEncoding, SetDPubRefusesEncodingsLongerThanAPoint) {
  zul_test::LogCapture log;
  zul::BnCtxPtr ctx(BN_CTX_new());
  zul::EcKeyPtr key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  ASSERT_TRUE(ctx && key);
  const Bytes point = content_of(make_pair().pub);
  ASSERT_EQ(65u, point.size());
  // 66 is the first length above an uncompressed point and 516 fills a key record; the others lie
  // between.
  for (size_t len : {66u, 97u, 300u, 516u}) {
    SCOPED_TRACE(len);
    Bytes encoding = point;
    // Growing the vector keeps the 65 valid bytes and appends 0x5C, so a decoder that read just
    // the leading point would wrongly accept it.
    encoding.resize(len, 0x5C);
    log.clear();
    EXPECT_EQ(-1, zul::ecdh_setDPub(ctx.get(), EC_KEY_get0_group(key.get()),
                                    encoding.data(), static_cast<int>(len),
                                    key.get()));
    // The same key object serves all the lengths, so this also shows that no earlier refusal left
    // a point behind in it.
    EXPECT_EQ(nullptr, EC_KEY_get0_public_key(key.get()));
    EXPECT_EQ((Lines{"EC_POINT_bn2point error!\n", "ecdh_setDPub error..\n"}),
              log.texts());
  }
}

// Scalars of every encoding length around the range 1 .. n - 1, accepted or
// refused as a plain comparison of the whole encoding's value decides: the
// rule the library applied before its check ran at a fixed width. An
// accepted scalar becomes the key's private value exactly and agrees as
// its minimal form does.
TEST(EcdhEncoding, SetDPriAcceptsExactlyTheScalarsInRange) {
  zul_test::LogCapture log;
  zul::BnCtxPtr ctx(BN_CTX_new());
  const BIGNUM* n = EC_GROUP_get0_order(zul_test::p256());
  const Bytes order = zul_test::bn_to_32(n);
  // Returns n + delta in 32 bytes. The word functions take an unsigned amount, so a negative delta
  // is negated and subtracted. Both n - 1 and n + 1 still fit in 32 bytes.
  auto plus = [&](int delta) {
    zul::BignumPtr v(BN_dup(n));
    if (delta < 0) BN_sub_word(v.get(), static_cast<BN_ULONG>(-delta));
    if (delta > 0) BN_add_word(v.get(), static_cast<BN_ULONG>(delta));
    return zul_test::bn_to_32(v.get());
  };
  auto zeros_then = [](size_t zeros, const Bytes& tail) {
    // Sized once: GCC 12 at -O3 misreads an insert into a short vector as
    // an out-of-bounds copy (-Warray-bounds).
    Bytes v(zeros + tail.size(), 0);
    std::copy(tail.begin(), tail.end(),
              v.begin() + static_cast<std::ptrdiff_t>(zeros));
    return v;
  };
  // Starts with 0x91, so its minimal form is exactly 31 bytes, and its value is below n because n
  // fills 32 bytes.
  Bytes short31(31);
  for (size_t i = 0; i < short31.size(); ++i) {
    short31[i] = static_cast<unsigned char>(0x91 + 5 * i);
  }
  Bytes high_one = zeros_then(1, Bytes(32, 0));
  high_one[0] = 1;  // 2^256
  // 63 bytes in all, whose last 32 are a zero byte and short31, a value in range. A check confined
  // to the last 32 bytes would accept it, so the byte set next must be noticed.
  Bytes far_high = zeros_then(32, short31);
  far_high[3] = 0x40;  // a non-zero byte long before the last 32
  // The table carries no expected results: they are computed per case in the loop, so a new
  // encoding can be added without deciding its outcome by hand.
  const struct {
    const char* name;
    Bytes scalar;
  } cases[] = {
      {"empty", {}},
      {"one zero byte", {0}},
      {"32 zero bytes", Bytes(32, 0)},
      {"1", {1}},
      {"1 in 32 bytes", zeros_then(31, {1})},
      {"1 in 33 bytes", zeros_then(32, {1})},
      {"n - 1", plus(-1)},
      {"n", order},
      {"n + 1", plus(1)},
      {"2^256 - 1", Bytes(32, 0xFF)},
      {"31 bytes", short31},
      {"31 bytes padded to 32", zeros_then(1, short31)},
      {"n - 1 in 33 bytes", zeros_then(1, plus(-1))},
      {"n in 33 bytes", zeros_then(1, order)},
      {"2^256 in 33 bytes", high_one},
      {"33 bytes of 0x01", Bytes(33, 0x01)},
      {"31 bytes behind 33 zero bytes", zeros_then(33, short31)},
      {"a non-zero byte 60 bytes up", far_high},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zul::BignumPtr value(
        BN_bin2bn(c.scalar.data(), static_cast<int>(c.scalar.size()), nullptr));
    ASSERT_TRUE(value);
    // The reference rule, applied to the full value: n - 1 compares below n and passes, n compares
    // equal and is refused, and so is zero in any length.
    const bool in_range =
        !BN_is_zero(value.get()) && BN_cmp(value.get(), n) < 0;

    // A new key for each case, so that the null check after a refusal cannot be disturbed by a
    // scalar accepted earlier.
    zul::EcKeyPtr key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    // The setter gets this copy, and the comparison with the const table entry afterwards proves
    // that it left its input alone.
    Bytes scalar = c.scalar;
    log.clear();
    EXPECT_EQ(in_range ? 0 : -1,
              zul::ecdh_setDPri(ctx.get(), scalar.data(),
                                static_cast<int>(scalar.size()), key.get()));
    EXPECT_EQ(scalar, c.scalar) << "the encoding was changed";
    if (!in_range) {
      EXPECT_EQ(nullptr, EC_KEY_get0_private_key(key.get()));
      EXPECT_EQ(Lines{"Failed to EC_KEY_set_private_key..\n"}, log.texts());
      continue;
    }
    EXPECT_EQ(Lines{}, log.texts());
    ASSERT_NE(nullptr, EC_KEY_get0_private_key(key.get()));
    // Compares the numbers, so leading zero bytes in the encoding make no difference to the value
    // the key must hold.
    EXPECT_EQ(0, BN_cmp(value.get(), EC_KEY_get0_private_key(key.get())));

    Pair peer = make_pair();
    _kek priv = key_record<_kek>(KEK_TYPE_ECDH256_PRIV, c.scalar);
    _key session = filled<_key>(0xEE);
    ASSERT_EQ(0, zul::ecdh_compute(&peer.pub, &priv, &session));
    // The oracle receives the minimal form while the library got the encoding as listed. For 1 in
    // 33 bytes, that is a single byte against 33.
    Bytes minimal(static_cast<size_t>(BN_num_bytes(value.get())));
    BN_bn2bin(value.get(), minimal.data());
    EXPECT_EQ(zul_test::ecdh_session_key(content_of(peer.pub), minimal),
              Bytes(session.buf, session.buf + 32));
  }
}

// The check runs against the P-256 order: a key of another group is
// refused whatever the scalar.
TEST(EcdhEncoding, SetDPriRefusesKeysOfOtherGroups) {
  zul_test::LogCapture log;
  zul::BnCtxPtr ctx(BN_CTX_new());
  zul::EcKeyPtr key(EC_KEY_new_by_curve_name(NID_secp384r1));
  ASSERT_TRUE(key);
  // 7 lies in the range of both the P-256 and the P-384 order, so the refusal can come from the
  // group alone and not from the value.
  unsigned char scalar[1] = {7};
  EXPECT_EQ(-1, zul::ecdh_setDPri(ctx.get(), scalar, 1, key.get()));
  EXPECT_EQ(nullptr, EC_KEY_get0_private_key(key.get()));
  EXPECT_EQ(Lines{"Failed to EC_KEY_set_private_key..\n"}, log.texts());
}

TEST(EcdhEncoding, Sha256DerivationNeedsRoomForTheDigest) {
  zul_test::LogCapture log;
  // The array starts with a zero byte and its unlisted elements are zero too, so the digest must
  // cover leading and trailing zeros at the full length of 32.
  const unsigned char z[32] = {0, 1, 2, 3, 4, 5, 6, 7};
  unsigned char out[64];
  memset(out, 0xEE, sizeof(out));
  // One byte less than a SHA-256 digest. The call must return null and leave both the length and
  // the output area as they were.
  size_t len = 31;
  EXPECT_EQ(nullptr, zul::ecdh_sha256(z, sizeof(z), out, &len));
  EXPECT_EQ(31u, len);
  EXPECT_EQ(Bytes(64, 0xEE), Bytes(out, out + 64));

  len = 64;
  // On success the return value is the output pointer itself, and len changes from the room
  // offered, 64, to the 32 bytes written.
  EXPECT_EQ(out, zul::ecdh_sha256(z, sizeof(z), out, &len));
  EXPECT_EQ(32u, len);
  EXPECT_EQ(zul_test::sha256(Bytes(z, z + 32)), Bytes(out, out + 32));
  // The bytes behind the digest keep their fill: unlike ecdh_getDPub, this function does not clear
  // the rest of the area.
  EXPECT_EQ(Bytes(32, 0xEE), Bytes(out + 32, out + 64));
  EXPECT_EQ(Lines{}, log.texts());
}

}  // namespace
