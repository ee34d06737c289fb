// SPDX-License-Identifier: Apache-2.0
// Stored-record stability: fixed keys and fixed wrapped records, made once
// outside the library, that every build must keep opening to the same DEKs
// and secrets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/agreement_override.h"
#include "support/bytes.h"
#include "support/ecdh_vectors.h"
#include "support/guarded_record.h"
#include "support/library_keys.h"
#include "support/log_capture.h"
#include "support/oracles.h"
#include "zul_crypto.h"

namespace {

using ecdh_vectors::stored;
using zul_test::Bytes;
using zul_test::bytes_of;
using zul_test::content_of;
using zul_test::filled;
using zul_test::key_record;
using zul_test::record_from;
using Lines = std::vector<std::string>;

// The type comes from the caller, because stored() gives the bytes of a key and nothing else.
_kek stored_kek(const std::string& name, uint32_t type) {
  return key_record<_kek>(type, stored(name));
}

TEST(EcdhStoredRecords, FixedKeysArePairs) {
  ASSERT_FALSE(ecdh_vectors::stored_records().empty());
  for (const char* kek : {"kek1", "kek2"}) {
    SCOPED_TRACE(kek);
    const std::string k(kek);
    // The public half is computed again from the private one, so a mismatched pair shows up here
    // and not as an unexplained failure of the records wrapped under it.
    EXPECT_EQ(stored(k + "_pub"), zul_test::p256_public(stored(k + "_priv")));
  }
  // A P-256 scalar fills up to 32 bytes. At 31 this key keeps private keys shorter than the field
  // under test.
  EXPECT_EQ(31u, stored("kek2_priv").size()) << "the short-scalar KEK";
}

TEST(EcdhStoredRecords, WrappedDeksOpenToTheirDeks) {
  zul_test::LogCapture log;
  const struct {
    const char* name;
    // Two 4-byte lengths, the ciphertext field and a 256-byte public key field: 8 + 48 + 256 =
    // 312, or 8 + 80 + 256 = 344.
    uint32_t record_len;
  } cases[] = {
      {"a", 312}, {"b", 344}, {"c", 312}, {"d", 344}, {"e", 312}, {"f", 344},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n(c.name);
    const Bytes record = stored("edek_" + n);
    ASSERT_EQ(sizeof(_key), record.size());
    _key edek = record_from<_key>(record);
    ASSERT_EQ(c.record_len, edek.len);
    const bool under_kek1 = stored("kek_of_" + n) == Bytes{1};
    _kek priv = stored_kek(under_kek1 ? "kek1_priv" : "kek2_priv",
                           KEK_TYPE_ECDH256_PRIV);
    // A fill that is no valid result, so a type or len the call does not write fails the checks
    // below.
    _key dek = filled<_key>(0xEE);
    ASSERT_EQ(0, ecdh_decryptEDEK(&edek, &dek, &priv));
    EXPECT_EQ(DEK_TYPE_PLAIN, dek.type);
    EXPECT_EQ(stored("dek_" + n), content_of(dek));
    // The wrapped record goes in through a non-const pointer; unwrapping must not change it.
    EXPECT_EQ(record, bytes_of(edek));
  }
  EXPECT_EQ(Lines{}, log.texts());
}

TEST(EcdhStoredRecords, GivenKeyRequestGivesItsSecret) {
  zul_test::LogCapture log;
  const Bytes request = stored("ss_request");
  ASSERT_EQ(sizeof(_key), request.size());
  _key req = record_from<_key>(request);
  _kek priv = stored_kek("ss_priv", KEK_TYPE_ECDH256_PRIV);
  _key result = filled<_key>(0x5A);
  ASSERT_EQ(0, ecdh_deriveSS(&req, &result, &priv));
  EXPECT_EQ(DEK_TYPE_SS, result.type);
  EXPECT_EQ(36u, result.len);
  // The buffer opens with a little-endian length of 32 and the secret follows: 4 + 32 gives the
  // len of 36.
  EXPECT_EQ(32u, zul_test::le32(result.buf));
  EXPECT_EQ(stored("ss_secret"), Bytes(result.buf + 4, result.buf + 36));
  EXPECT_EQ(Lines{}, log.texts());
}

}  // namespace
