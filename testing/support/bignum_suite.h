// SPDX-License-Identifier: Apache-2.0
// The names the big-number wrapping suites (DH and RSA) share: their support
// headers and the short names they call the helpers by. A suite brings them
// in with `using namespace zul_test::bignum_suite;`.

#ifndef ZUL_TESTING_SUPPORT_BIGNUM_SUITE_H_
#define ZUL_TESTING_SUPPORT_BIGNUM_SUITE_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/data_cases.h"
#include "support/guarded_record.h"
#include "support/log_capture.h"
#include "support/oracles.h"
#include "zul_crypto.h"

namespace zul_test {
namespace bignum_suite {

using Bn = zul::BignumPtr;
using zul_test::all_bytes;
using zul_test::bn;
using zul_test::bn_bytes;
using zul_test::bn_word;
using zul_test::bytes_of;
using zul_test::Guarded;
using zul_test::LogCapture;
using zul_test::mod_exp;
using Texts = std::vector<std::string>;
using Bytes = std::vector<unsigned char>;

// One stored case of the suites' records (tests/data): two key records,
// from the fields named |first| and |second|, the wrapped record ("edek")
// and the DEK it holds ("dek").
struct StoredCase {
  _kek first;
  _kek second;
  _key edek;
  Bytes dek;
};

// Reads |c| into |out|, asserting that each record field has exactly its
// record's size (call through ASSERT_NO_FATAL_FAILURE).
inline void read_stored_case(const zul_test::DataCase& c, const char* first,
                             const char* second, StoredCase* out) {
  ASSERT_TRUE(zul_test::record_from_hex(c.at(first), &out->first));
  ASSERT_TRUE(zul_test::record_from_hex(c.at(second), &out->second));
  ASSERT_TRUE(zul_test::record_from_hex(c.at("edek"), &out->edek));
  out->dek = zul_test::hex(c.at("dek"));
}

}  // namespace bignum_suite
}  // namespace zul_test

#endif  // ZUL_TESTING_SUPPORT_BIGNUM_SUITE_H_
