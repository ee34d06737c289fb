// SPDX-License-Identifier: Apache-2.0
// The names the P-256 agreement suites (derivation and wrapping) share:
// their support headers, the short names they call the helpers by, and the
// all-ones length they probe with. A suite brings them in with
// `using namespace zul_test::ecdh_suite;`.

#ifndef ZUL_TESTING_SUPPORT_ECDH_SUITE_H_
#define ZUL_TESTING_SUPPORT_ECDH_SUITE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "support/agreement_override.h"
#include "support/bytes.h"
#include "support/guarded_record.h"
#include "support/library_keys.h"
#include "support/log_capture.h"
#include "support/oracles.h"
#include "zul_crypto.h"

namespace zul_test {
namespace ecdh_suite {

using zul_test::all_zero;
using zul_test::Bytes;
using zul_test::bytes_of;
using zul_test::content_of;
using zul_test::filled;
using zul_test::KekPair;
using zul_test::key_record;
using zul_test::le32;
using zul_test::library_kek_pair;
using zul_test::random_bytes;
using zul_test::record_from;
using Lines = std::vector<std::string>;

constexpr uint32_t kMinusOne = 0xFFFFFFFFu;

}  // namespace ecdh_suite
}  // namespace zul_test

#endif  // ZUL_TESTING_SUPPORT_ECDH_SUITE_H_
