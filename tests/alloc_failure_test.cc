// SPDX-License-Identifier: Apache-2.0
// Allocation-failure sweep: every operation that allocates is run with its
// allocations refused, for k = 1, 2, ... until a run completes without
// reaching the k-th allocation: with only the k-th one failing, and for the
// DH and RSA operations also with the k-th and every later one failing.
// Each run must return the operation's failure result with its records left
// as documented, or succeed with a correct result; it must leave no block
// behind, and the caller's libcrypto error queue as it was.

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>

#include "support/allocation_failures.h"
#include "support/allocation_interposer.h"
#include "support/bytes.h"
#include "support/operations.h"
#include "zul_crypto.h"

namespace {

using zul_test::FailureMode;
using zul_test::Operation;
using zul_test::OperationFactory;

// Where libcrypto's allocations can be reached: under OpenSSL they are
// counted, failed and scanned; under BoringSSL counted and failed only.
enum class Needs : uint8_t { kNothing, kFailableLibcrypto, kHookedLibcrypto };

struct Case {
  const char* name;
  OperationFactory make;
  // Allocation points of libcrypto cannot be reached under BoringSSL; an
  // operation that allocates only there has none to sweep.
  Needs needs;
  // Runs only when ZUL_LONG_SWEEPS is set: a 2048-bit key generation takes
  // about 0.1 s, and its sweep well over a thousand of them.
  bool long_sweep = false;
  zul_test::SweepOptions options = {};
};

constexpr bool kLongSweep = true;
constexpr Needs kLibcrypto = Needs::kHookedLibcrypto;
constexpr Needs kMallocOnly = Needs::kNothing;

// Every allocation from the k-th on refused; a run that succeeds all the
// same must be correct.
// At least one run must report failure.
constexpr zul_test::SweepOptions kFromTheKth = {
    5000, FailureMode::kEveryOneFromTheKth, false, false, true};
// The same for a key generation, at ever sparser points, where no refused
// allocation can be spared.
constexpr zul_test::SweepOptions kFromTheKthSparse = {
    1000000, FailureMode::kEveryOneFromTheKth, true, true, true};

// The short primitives (AES, HMAC, DEK generation, the DH group) look at
// the queue only when it holds entries: each point over an empty queue too.
constexpr zul_test::SweepOptions kPrimitive = {
    200000, FailureMode::kOnlyTheKth, false, false, false, true};

// RFC 4231, test case 2.
OperationFactory rfc4231_case2() {
  return zul_test::hmac_operation(
      zul_test::text_bytes("Jefe"),
      zul_test::text_bytes("what do ya want for nothing?"),
      zul_test::hex(
          "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

OperationFactory sha256_abc() {
  return zul_test::sha256_operation(
      zul_test::text_bytes("abc"),
      zul_test::hex(
          "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

// Names the case in gtest messages.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

using zul_test::kDhAgreement;
using zul_test::kEcdhAgreement;
using zul_test::KernelRequest;

const Case kCases[] = {
    {"aes_encrypt", zul_test::aes_encrypt_operation(), kLibcrypto, false,
     kPrimitive},
    {"aes_decrypt", zul_test::aes_decrypt_operation(), kLibcrypto, false,
     kPrimitive},
    {"hmacSHA256", rfc4231_case2(), kLibcrypto, false, kPrimitive},
    {"hashSHA256", sha256_abc(), kLibcrypto},
    {"ecdh_GenKeyPair", zul_test::ecdh_key_pair_operation(), kLibcrypto},
    {"ecdh_gen_keypair", zul_test::ecdh_short_key_pair_operation(), kLibcrypto},
    {"ecdh_encryptDEK", zul_test::ecdh_wrap_operation(32u), kLibcrypto},
    {"ecdh_encryptDEK_64", zul_test::ecdh_wrap_operation(64u), kLibcrypto},
    {"ecdh_decryptEDEK", zul_test::unwrap_operation(kEcdhAgreement, 32u, true),
     kLibcrypto},
    {"ecdh_decryptEDEK_64",
     zul_test::unwrap_operation(kEcdhAgreement, 64u, true), kLibcrypto},
    {"ecdh_deriveSS_fresh_pair", zul_test::ecdh_derive_operation(true),
     kLibcrypto},
    {"ecdh_deriveSS_given_key", zul_test::ecdh_derive_operation(false),
     kLibcrypto},
    {"get_DH", zul_test::get_dh_operation(), kLibcrypto, false, kPrimitive},
    {"dh_GenKeyPair", zul_test::dh_key_pair_operation(), kLibcrypto},
    {"dh_encryptDEK", zul_test::dh_wrap_operation(), kLibcrypto},
    {"dh_decryptEDEK", zul_test::unwrap_operation(kDhAgreement, 32u, true),
     kLibcrypto},
    {"rsa_genKeyPair_1024", zul_test::rsa_key_pair_operation(1024), kLibcrypto},
    {"rsa_genKeyPair_2048", zul_test::rsa_key_pair_operation(2048), kLibcrypto,
     kLongSweep},
    {"rsa_encryptByPub", zul_test::rsa_wrap_operation(false), kLibcrypto},
    {"rsa_decryptByPair", zul_test::rsa_unwrap_operation(true), kLibcrypto},
    {"new_ZUL_CRYPTO", zul_test::new_context_operation(), kMallocOnly},
    {"generate_dek", zul_test::generate_dek_operation(false), kLibcrypto, false,
     kPrimitive},
    {"encrypt_dek", zul_test::kernel_path_operation(KernelRequest::kEncrypt),
     kMallocOnly},
    {"decrypt_edek", zul_test::kernel_path_operation(KernelRequest::kDecrypt),
     kMallocOnly},
    {"is_kek_available",
     zul_test::kernel_path_operation(KernelRequest::kAvailable), kMallocOnly},
    // Every allocation from the k-th on refused: the records a failed call
    // leaves, under both backends.
    {"dh_GenKeyPair_from_the_kth", zul_test::dh_key_pair_operation(),
     Needs::kFailableLibcrypto, false, kFromTheKth},
    {"dh_encryptDEK_from_the_kth", zul_test::dh_wrap_operation(),
     Needs::kFailableLibcrypto, false, kFromTheKth},
    {"dh_decryptEDEK_from_the_kth",
     zul_test::unwrap_operation(kDhAgreement, 32u, true),
     Needs::kFailableLibcrypto, false, kFromTheKth},
    {"rsa_encryptByPub_public_key_from_the_kth",
     zul_test::rsa_wrap_operation(true), Needs::kFailableLibcrypto, false,
     kFromTheKth},
    {"rsa_decryptByPair_from_the_kth", zul_test::rsa_unwrap_operation(true),
     Needs::kFailableLibcrypto, false, kFromTheKth},
    {"rsa_genKeyPair_1024_from_the_kth", zul_test::rsa_key_pair_operation(1024),
     Needs::kFailableLibcrypto, false, kFromTheKthSparse},
};

class AllocFailure : public ::testing::TestWithParam<Case> {};

TEST_P(AllocFailure, EveryFailurePointIsHandled) {
  const Case& c = GetParam();
  if ((c.needs == Needs::kHookedLibcrypto && !zul_alloc::libcrypto_hooked()) ||
      (c.needs == Needs::kFailableLibcrypto &&
       !zul_alloc::libcrypto_failable())) {
    GTEST_SKIP() << "libcrypto's allocations cannot be intercepted here";
  }
  if (c.long_sweep && getenv("ZUL_LONG_SWEEPS") == nullptr) {
    GTEST_SKIP() << "long sweep; set ZUL_LONG_SWEEPS=1 to run it";
  }
  std::unique_ptr<Operation> op = c.make();
  ASSERT_FALSE(HasFatalFailure());
  const zul_test::SweepResult r =
      zul_test::sweep_allocation_failures(c.name, *op, c.options);
  RecordProperty("failure_points", static_cast<int>(r.points));
  RecordProperty("failed", static_cast<int>(r.failed));
  RecordProperty("tolerated", static_cast<int>(r.tolerated));
  printf(
      "[ sweep    ] %-40s %4ld failure points, %s: %ld failed"
      " cleanly, %ld tolerated with a correct result\n",
      c.name, r.points, r.complete ? "every one reached" : "STOPPED EARLY",
      r.failed, r.tolerated);
}

INSTANTIATE_TEST_SUITE_P(Operations, AllocFailure, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
