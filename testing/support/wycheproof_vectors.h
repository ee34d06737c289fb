// SPDX-License-Identifier: Apache-2.0
// Published test vectors in the Wycheproof JSON layout: a root object with
// "testGroups", each group holding its parameters and a "tests" array. The
// directory holding the files comes from the environment variable
// ZUL_TESTVECTORS; tests skip when it is unset or empty or a file is absent.

#ifndef ZUL_TESTING_SUPPORT_WYCHEPROOF_VECTORS_H_
#define ZUL_TESTING_SUPPORT_WYCHEPROOF_VECTORS_H_

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "support/bytes.h"

namespace zul_test {
namespace wycheproof {

// A vector file, as nlohmann's JSON reads it.
using Json = nlohmann::json;

enum class Load { kLoaded, kUnavailable, kMalformed };

// Loads |file_name| from the ZUL_TESTVECTORS directory into |root|.
// Returns kUnavailable when the variable is unset or empty or the file does
// not exist, kMalformed when it is not JSON with a "testGroups" array; the
// reason is then in |message|.
Load load(const std::string& file_name, Json* root, std::string* message);

// Calls |fn| for every test of every group of |root|, in file order, each
// under a SCOPED_TRACE naming its tcId and comment. Returns the number of
// tests visited.
size_t for_each_test(
    const Json& root,
    const std::function<void(const Json& group, const Json& test)>& fn);

// The test's "result": "valid", "invalid" or "acceptable".
enum class Expect { kValid, kInvalid, kAcceptable, kUnknown };
Expect expected(const Json& test);

// The hex string member |name| of |v| as bytes; a missing or malformed
// member adds a test failure and yields no bytes.
Bytes hex_member(const Json& v, const char* name);

// The integer member |name| of |v|; a missing or non-integer member adds a
// test failure and yields -1.
int64_t int_member(const Json& v, const char* name);

// The string member |name| of |v|; a missing or non-string member adds a
// test failure and yields "".
std::string string_member(const Json& v, const char* name);

// True when |test| lists |flag| in its "flags".
bool has_flag(const Json& test, const std::string& flag);

}  // namespace wycheproof
}  // namespace zul_test

// The test suite of every test that loads published vectors. ctest runs each
// of its tests as an entry of its own (tests/CMakeLists.txt), so that a skip
// is reported as one; a skip inside a program's entry would count as passed.
#define ZUL_WYCHEPROOF_SUITE "WycheproofVectors"

// Loads |file_name| into the wycheproof::Json |root|, or ends the current test:
// skipped when the vectors are unavailable, failed when the file is broken
// or the test is not in the suite ZUL_WYCHEPROOF_SUITE.
#define ZUL_LOAD_WYCHEPROOF_OR_SKIP(root, file_name)                         \
  do {                                                                       \
    ASSERT_STREQ(ZUL_WYCHEPROOF_SUITE, ::testing::UnitTest::GetInstance()    \
                                           ->current_test_info()             \
                                           ->test_suite_name())              \
        << "a test of published vectors belongs to this suite, which ctest " \
           "runs test by test";                                              \
    std::string zul_load_message_;                                           \
    const ::zul_test::wycheproof::Load zul_load_ =                           \
        ::zul_test::wycheproof::load((file_name), &(root),                   \
                                     &zul_load_message_);                    \
    if (zul_load_ == ::zul_test::wycheproof::Load::kUnavailable) {           \
      GTEST_SKIP() << zul_load_message_;                                     \
    }                                                                        \
    if (zul_load_ == ::zul_test::wycheproof::Load::kMalformed) {             \
      FAIL() << zul_load_message_;                                           \
    }                                                                        \
  } while (0)

#endif  // ZUL_TESTING_SUPPORT_WYCHEPROOF_VECTORS_H_
