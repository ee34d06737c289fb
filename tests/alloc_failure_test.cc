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
using zul_test::make;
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
  return make<zul_test::Hmac>(
      zul_test::text_bytes("Jefe"),
      zul_test::text_bytes("what do ya want for nothing?"),
      zul_test::hex(
          "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

OperationFactory sha256_abc() {
  return make<zul_test::Sha256>(
      zul_test::text_bytes("abc"),
      zul_test::hex(
          "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

// Names the case in gtest messages.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

using zul_test::kDhAgreement;
using zul_test::kEcdhAgreement;
using zul_test::KernelPath;

const Case kCases[] = {
    {"aes_encrypt", make<zul_test::AesEncrypt>(), kLibcrypto, false,
     kPrimitive},
    {"aes_decrypt", make<zul_test::AesDecrypt>(), kLibcrypto, false,
     kPrimitive},
    {"hmacSHA256", rfc4231_case2(), kLibcrypto, false, kPrimitive},
    {"hashSHA256", sha256_abc(), kLibcrypto},
    {"ecdh_GenKeyPair", make<zul_test::EcdhKeyPair<_kek>>(ecdh_GenKeyPair),
     kLibcrypto},
    {"ecdh_gen_keypair",
     make<zul_test::EcdhKeyPair<_kek_short>>(ecdh_gen_keypair), kLibcrypto},
    {"ecdh_encryptDEK", make<zul_test::EcdhWrap>(32u), kLibcrypto},
    {"ecdh_encryptDEK_64", make<zul_test::EcdhWrap>(64u), kLibcrypto},
    {"ecdh_decryptEDEK",
     make<zul_test::Unwrap>(std::cref(kEcdhAgreement), 32u, true), kLibcrypto},
    {"ecdh_decryptEDEK_64",
     make<zul_test::Unwrap>(std::cref(kEcdhAgreement), 64u, true), kLibcrypto},
    {"ecdh_deriveSS_fresh_pair", make<zul_test::EcdhDerive>(true), kLibcrypto},
    {"ecdh_deriveSS_given_key", make<zul_test::EcdhDerive>(false), kLibcrypto},
    {"get_DH", make<zul_test::GetDh>(), kLibcrypto, false, kPrimitive},
    {"dh_GenKeyPair", make<zul_test::DhKeyPair>(), kLibcrypto},
    {"dh_encryptDEK", make<zul_test::DhWrap>(), kLibcrypto},
    {"dh_decryptEDEK",
     make<zul_test::Unwrap>(std::cref(kDhAgreement), 32u, true), kLibcrypto},
    {"rsa_genKeyPair_1024", make<zul_test::RsaKeyPair>(1024), kLibcrypto},
    {"rsa_genKeyPair_2048", make<zul_test::RsaKeyPair>(2048), kLibcrypto,
     kLongSweep},
    {"rsa_encryptByPub", make<zul_test::RsaWrap>(false), kLibcrypto},
    {"rsa_decryptByPair", make<zul_test::RsaUnwrap>(true), kLibcrypto},
    {"new_ZUL_CRYPTO", make<zul_test::NewContext>(), kMallocOnly},
    {"generate_dek", make<zul_test::GenerateDek>(false), kLibcrypto, false,
     kPrimitive},
    {"encrypt_dek", make<KernelPath>(KernelPath::kEncrypt), kMallocOnly},
    {"decrypt_edek", make<KernelPath>(KernelPath::kDecrypt), kMallocOnly},
    {"is_kek_available", make<KernelPath>(KernelPath::kAvailable), kMallocOnly},
    // Every allocation from the k-th on refused: the records a failed call
    // leaves, under both backends.
    {"dh_GenKeyPair_from_the_kth", make<zul_test::DhKeyPair>(),
     Needs::kFailableLibcrypto, false, kFromTheKth},
    {"dh_encryptDEK_from_the_kth", make<zul_test::DhWrap>(),
     Needs::kFailableLibcrypto, false, kFromTheKth},
    {"dh_decryptEDEK_from_the_kth",
     make<zul_test::Unwrap>(std::cref(kDhAgreement), 32u, true),
     Needs::kFailableLibcrypto, false, kFromTheKth},
    {"rsa_encryptByPub_public_key_from_the_kth", make<zul_test::RsaWrap>(true),
     Needs::kFailableLibcrypto, false, kFromTheKth},
    {"rsa_decryptByPair_from_the_kth", make<zul_test::RsaUnwrap>(true),
     Needs::kFailableLibcrypto, false, kFromTheKth},
    {"rsa_genKeyPair_1024_from_the_kth", make<zul_test::RsaKeyPair>(1024),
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
