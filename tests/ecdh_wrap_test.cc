// SPDX-License-Identifier: Apache-2.0
// Wrapping DEKs under a public P-256 KEK and unwrapping them with the
// private KEK: payload layouts, round trips and refusals.

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/ecdh_suite.h"
#include "support/ecdh_vectors.h"

namespace {

using namespace zul_test::ecdh_suite;  // NOLINT(google-build-using-namespace)

const KekPair& kek() {
  static const KekPair pair = zul_test::library_kek_pair();
  return pair;
}

// Wrapping |dek| under |pub| is refused: -1, the wrapped record (all 0x5A
// before the call) untouched, and exactly |lines| logged by the call.
void expect_wrap_refused(zul_test::LogCapture& log, _key dek, _kek* pub,
                         const Lines& lines) {
  _key edek = filled<_key>(0x5A);
  log.clear();
  EXPECT_EQ(-1, ecdh_encryptDEK(&dek, &edek, pub));
  EXPECT_EQ(Bytes(sizeof(_key), 0x5A), bytes_of(edek));
  EXPECT_EQ(lines, log.texts());
}

// What a refused unwrap leaves in the DEK record, all 0xEE before the call:
// the record untouched, or marked as a failed decryption (type plain, len
// -1), with its buffer checked to be untouched or not checked.
enum class Left { kUntouched, kFailedBufferUntouched, kFailed };

// Unwrapping |edek| with |priv| is refused: -1, the DEK record as |left|
// says, and exactly |lines| logged by the call.
void expect_unwrap_refused(zul_test::LogCapture& log, _key edek, _kek* priv,
                           Left left, const Lines& lines) {
  _key dek = filled<_key>(0xEE);
  log.clear();
  EXPECT_EQ(-1, ecdh_decryptEDEK(&edek, &dek, priv));
  if (left == Left::kUntouched) {
    EXPECT_EQ(Bytes(sizeof(_key), 0xEE), bytes_of(dek));
  } else {
    EXPECT_EQ(DEK_TYPE_PLAIN, dek.type);
    EXPECT_EQ(kMinusOne, dek.len);
  }
  if (left == Left::kFailedBufferUntouched) {
    EXPECT_EQ(Bytes(DEK_MAXLEN, 0xEE), Bytes(dek.buf, dek.buf + DEK_MAXLEN));
  }
  EXPECT_EQ(lines, log.texts());
}

_key plain_dek(const Bytes& bytes) {
  _key dek = filled<_key>(0x11);
  dek.type = DEK_TYPE_PLAIN;
  dek.len = static_cast<uint32_t>(bytes.size());
  memcpy(dek.buf, bytes.data(), bytes.size());
  return dek;
}

// Wraps |dek| under the test KEK; fails the test when the wrap fails.
_key wrap(const Bytes& dek_bytes) {
  _key dek = plain_dek(dek_bytes);
  _key edek = filled<_key>(0x5A);
  _kek pub = kek().pub;
  EXPECT_EQ(0, ecdh_encryptDEK(&dek, &edek, &pub));
  return edek;
}

// Where the fields of the two payloads lie inside a wrapped record's buf.
struct Layout {
  uint32_t record_len;
  size_t efek_size;
  size_t dpub_offset;
};
constexpr Layout kShort = {312, 48, 56};
constexpr Layout kLong = {344, 80, 88};

// A type-6 record holding |cipher| and |dpub| in the payload of |layout|.
_key make_record(const Layout& layout, const Bytes& cipher, const Bytes& dpub) {
  _key edek = filled<_key>(0);
  edek.type = DEK_TYPE_ECDH256_ENC;
  edek.len = layout.record_len;
  const uint32_t efek_len = static_cast<uint32_t>(cipher.size());
  const uint32_t dpub_len = static_cast<uint32_t>(dpub.size());
  memcpy(edek.buf, &efek_len, 4);
  memcpy(edek.buf + 4, &dpub_len, 4);
  memcpy(edek.buf + 8, cipher.data(), cipher.size());
  memcpy(edek.buf + layout.dpub_offset, dpub.data(), dpub.size());
  return edek;
}

// ---------------------------------------------------------------------------
// Wrapping.

// Every DEK length class, byte for byte against the payload layout, with the
// ciphertext opened by a computation made apart from the library.
TEST(EcdhWrap, EveryLengthClassRoundTripsInItsPayload) {
  zul_test::LogCapture log;
  const struct {
    uint32_t dek_len;
    uint32_t efek_len;
    const Layout* layout;
  } cases[] = {
      {1, 16, &kShort},  {16, 32, &kShort}, {31, 32, &kShort},
      {32, 48, &kShort}, {47, 48, &kShort}, {48, 64, &kLong},
      {79, 80, &kLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dek_len);
    const Bytes dek_bytes = random_bytes(c.dek_len);
    const _key edek = wrap(dek_bytes);
    const Layout& l = *c.layout;

    EXPECT_EQ(DEK_TYPE_ECDH256_ENC, edek.type);
    ASSERT_EQ(l.record_len, edek.len);
    EXPECT_EQ(c.efek_len, le32(edek.buf));
    EXPECT_EQ(65u, le32(edek.buf + 4));
    EXPECT_TRUE(all_zero(edek.buf + 8 + c.efek_len, l.efek_size - c.efek_len));
    const unsigned char* dpub = edek.buf + l.dpub_offset;
    EXPECT_EQ(0x04, dpub[0]);
    EXPECT_TRUE(all_zero(dpub + 65, 256 - 65));
    EXPECT_EQ(l.dpub_offset + 256, l.record_len);
    EXPECT_EQ(Bytes(DEK_MAXLEN - l.record_len, 0x5A),
              Bytes(edek.buf + l.record_len, edek.buf + DEK_MAXLEN));

    const Bytes session = zul_test::ecdh_session_key(Bytes(dpub, dpub + 65),
                                                     content_of(kek().priv));
    EXPECT_EQ(dek_bytes,
              zul_test::aes_cbc_decrypt(
                  session, Bytes(edek.buf + 8, edek.buf + 8 + c.efek_len)));

    _key in = edek;
    _key out = filled<_key>(0xEE);
    _kek priv = kek().priv;
    ASSERT_EQ(0, ecdh_decryptEDEK(&in, &out, &priv));
    EXPECT_EQ(DEK_TYPE_PLAIN, out.type);
    ASSERT_EQ(c.dek_len, out.len);
    EXPECT_EQ(dek_bytes, content_of(out));
    EXPECT_EQ(0, memcmp(&in, &edek, sizeof(edek))) << "wrapped DEK changed";
  }
  EXPECT_EQ(Lines{}, log.texts());
}

TEST(EcdhWrap, EqualDeksWrapDifferently) {
  const Bytes dek = random_bytes(32);
  const _key a = wrap(dek);
  const _key b = wrap(dek);
  EXPECT_NE(Bytes(a.buf + 8, a.buf + 56), Bytes(b.buf + 8, b.buf + 56));
  EXPECT_NE(Bytes(a.buf + 56, a.buf + 121), Bytes(b.buf + 56, b.buf + 121));
}

TEST(EcdhWrap, RefusedDeksLeaveTheWrappedRecordUntouched) {
  zul_test::LogCapture log;
  const struct {
    uint32_t type;
    uint32_t len;
    std::string line;
  } cases[] = {
      {0, 0, "Invalid fek > len : 0, type : 0 \n"},
      {0, 401, "Invalid fek > len : 401, type : 0 \n"},
      {0, kMinusOne, "Invalid fek > len : -1, type : 0 \n"},
      {1, 32, "Invalid fek > len : 32, type : 1 \n"},
      {6, 32, "Invalid fek > len : 32, type : 6 \n"},
      // Lengths the check lets pass whose ciphertext does not fit efek.
      {0, 80,
       "Invalid fek > len : 80, doesn't fit dh_payload64 (at most 79) \n"},
      {0, 95,
       "Invalid fek > len : 95, doesn't fit dh_payload64 (at most 79) \n"},
      {0, 400,
       "Invalid fek > len : 400, doesn't fit dh_payload64 (at most 79) \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    _key dek = filled<_key>(0x33);
    dek.type = c.type;
    dek.len = c.len;
    _kek pub = kek().pub;
    expect_wrap_refused(log, dek, &pub, Lines{c.line});
  }
}

TEST(EcdhWrap, KekThatIsNoPointIsRefused) {
  zul_test::LogCapture log;
  Bytes point = content_of(kek().pub);
  point.back() ^= 1;
  _kek pub = key_record<_kek>(KEK_TYPE_ECDH256_PUB, point);
  expect_wrap_refused(
      log, plain_dek(random_bytes(32)), &pub,
      {"EC_POINT_bn2point error!\n", "ecdh_setDPub error..\n",
       "ecdh_compute set_pubkey failed\n", "failed to compute session key"});
}

// The KEK's len is checked before its buf is read (a guard page follows
// the record).
TEST(EcdhWrap, KekLengthAboveTheRecordIsRefused) {
  zul_test::LogCapture log;
  for (uint32_t len : {517u, kMinusOne}) {
    SCOPED_TRACE(len);
    zul_test::Guarded<_kek> pub;
    *pub.get() = kek().pub;
    pub->len = len;
    expect_wrap_refused(log, plain_dek(random_bytes(32)), pub.get(),
                        {"ecdh_compute : key length exceeds KEK_MAXLEN\n",
                         "failed to compute session key"});
  }
}

// A session key that was never computed must not wrap anything.
TEST(EcdhWrap, AgreementFailureAfterBothKeysLoadedStoresNothing) {
  zul_test::LogCapture log;
  for (const auto& f : zul_test::kFailingAgreements) {
    SCOPED_TRACE(f.name);
    zul_test::AgreementOverride failing(f.fn);
    _key dek = plain_dek(random_bytes(32));
    _kek pub = kek().pub;
    const std::string compute_line =
        "ecdh_compute : ECDH_compute_key failed. [" +
        std::to_string(f.reported) + "]\n";
    expect_wrap_refused(log, dek, &pub,
                        {compute_line, "failed to compute session key"});
  }
}

// ---------------------------------------------------------------------------
// Unwrapping.

TEST(EcdhUnwrap, RecordsThatAreNoEcdhPayloadAreRefused) {
  zul_test::LogCapture log;
  const _key good = wrap(random_bytes(32));
  const struct {
    uint32_t type;
    uint32_t len;
    std::string line;
  } cases[] = {
      {DEK_TYPE_DH_ENC, 312, "Invalid edek > len : 312, type : 5 \n"},
      {DEK_TYPE_PLAIN, 312, "Invalid edek > len : 312, type : 0 \n"},
      {6, 0, "Invalid edek > len : 0, type : 6 \n"},
      {6, 401, "Invalid edek > len : 401, type : 6 \n"},
      {6, kMinusOne, "Invalid edek > len : -1, type : 6 \n"},
      {6, 264,
       "Invalid dek > len : 264 type :6, doesn't fit neither dh_payload nor "
       "dh_payload64"},
      {6, 100,
       "Invalid dek > len : 100 type :6, doesn't fit neither dh_payload nor "
       "dh_payload64"},
      {6, 311,
       "Invalid dek > len : 311 type :6, doesn't fit neither dh_payload nor "
       "dh_payload64"},
      {6, 400,
       "Invalid dek > len : 400 type :6, doesn't fit neither dh_payload nor "
       "dh_payload64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    _key edek = good;
    edek.type = c.type;
    edek.len = c.len;
    _kek priv = kek().priv;
    expect_unwrap_refused(log, edek, &priv, Left::kUntouched, Lines{c.line});
  }
}

// Lengths stored in a payload are checked against their fields before any
// copy.
TEST(EcdhUnwrap, PayloadLengthsBeyondTheirFieldsAreRefused) {
  zul_test::LogCapture log;
  const struct {
    const char* name;
    uint32_t dek_len;
    uint32_t field_offset;  // 0: efek_len, 4: dpub_len
    uint32_t value;
    std::string line;
  } cases[] = {
      {"efek_len 49", 32, 0, 49,
       "Invalid edek > efek_len : 49, dpub_len : 65 \n"},
      {"efek_len 81", 64, 0, 81,
       "Invalid edek > efek_len : 81, dpub_len : 65 \n"},
      {"efek_len -1", 32, 0, kMinusOne,
       "Invalid edek > efek_len : -1, dpub_len : 65 \n"},
      {"dpub_len 257", 32, 4, 257,
       "Invalid edek > efek_len : 48, dpub_len : 257 \n"},
      {"dpub_len 257, long payload", 64, 4, 257,
       "Invalid edek > efek_len : 80, dpub_len : 257 \n"},
      {"dpub_len -1", 64, 4, kMinusOne,
       "Invalid edek > efek_len : 80, dpub_len : -1 \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _key edek = wrap(random_bytes(c.dek_len));
    memcpy(edek.buf + c.field_offset, &c.value, 4);
    _kek priv = kek().priv;
    expect_unwrap_refused(log, edek, &priv, Left::kUntouched, Lines{c.line});
  }
}

// A stored public key that is no point of the curve gives no session key;
// the DEK record then reads as a failed decryption.
TEST(EcdhUnwrap, StoredPointOffTheCurveIsRefused) {
  zul_test::LogCapture log;
  for (uint32_t dek_len : {32u, 64u}) {
    SCOPED_TRACE(dek_len);
    _key edek = wrap(random_bytes(dek_len));
    const size_t dpub_offset = dek_len < 48 ? 56 : 88;
    edek.buf[dpub_offset + 64] ^= 1;
    _kek priv = kek().priv;
    expect_unwrap_refused(
        log, edek, &priv, Left::kFailedBufferUntouched,
        {"EC_POINT_bn2point error!\n", "ecdh_setDPub error..\n",
         "ecdh_compute set_pubkey failed\n"});
  }
}

TEST(EcdhUnwrap, KekLengthAboveTheRecordIsRefused) {
  zul_test::LogCapture log;
  const _key good = wrap(random_bytes(32));
  for (uint32_t len : {517u, kMinusOne}) {
    SCOPED_TRACE(len);
    zul_test::Guarded<_kek> priv;
    *priv.get() = kek().priv;
    priv->len = len;
    expect_unwrap_refused(log, good, priv.get(), Left::kFailedBufferUntouched,
                          {"ecdh_compute : key length exceeds KEK_MAXLEN\n"});
  }
}

// A record made to open under the key that a failed agreement leaves
// behind (zero, or what the derivation scribbled) must still not unwrap.
TEST(EcdhUnwrap, AgreementFailureAfterBothKeysLoadedNeverUnwraps) {
  zul_test::LogCapture log;
  const struct {
    const zul_test::FailingAgreement* agreement;
    unsigned char leftover_key_byte;
  } cases[] = {
      {&zul_test::kFailingAgreements[0], 0x77},
      {&zul_test::kFailingAgreements[0], 0x00},
      {&zul_test::kFailingAgreements[1], 0x00},
  };
  const Bytes dek_bytes = random_bytes(32);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.agreement->name << ", key byte "
                                    << int{c.leftover_key_byte});
    for (const Layout* layout : {&kShort, &kLong}) {
      SCOPED_TRACE(layout->record_len);
      const Bytes cipher =
          zul_test::aes_cbc_encrypt(Bytes(32, c.leftover_key_byte), dek_bytes);
      _key edek = make_record(*layout, cipher, content_of(kek().pub));
      _kek priv = kek().priv;
      zul_test::AgreementOverride failing(c.agreement->fn);
      expect_unwrap_refused(log, edek, &priv, Left::kFailedBufferUntouched,
                            {"ecdh_compute : ECDH_compute_key failed. [" +
                             std::to_string(c.agreement->reported) + "]\n"});
    }
  }
}

// A fixed record under a fixed KEK, opened with the other fixed private
// KEK: the padding check fails.
TEST(EcdhUnwrap, WrongPrivateKekFailsInThePadding) {
  zul_test::LogCapture log;
  ASSERT_FALSE(ecdh_vectors::stored_records().empty());
  for (const char* name : {"a", "b", "c", "d"}) {
    SCOPED_TRACE(name);
    const std::string n(name);
    _key edek = record_from<_key>(ecdh_vectors::stored("edek_" + n));
    const bool under_kek1 = ecdh_vectors::stored("kek_of_" + n) == Bytes{1};
    _kek wrong = key_record<_kek>(
        KEK_TYPE_ECDH256_PRIV,
        ecdh_vectors::stored(under_kek1 ? "kek2_priv" : "kek1_priv"));
    expect_unwrap_refused(log, edek, &wrong, Left::kFailed,
                          {"aes_decrypt error : 30\n"});
  }
}

TEST(EcdhUnwrap, EmptyCiphertextFailsInTheCipher) {
  zul_test::LogCapture log;
  _key edek = wrap(random_bytes(32));
  const uint32_t zero = 0;
  memcpy(edek.buf, &zero, 4);
  _kek priv = kek().priv;
  expect_unwrap_refused(log, edek, &priv, Left::kFailed,
                        {"aes_decrypt error : 30\n"});
}

}  // namespace
