// SPDX-License-Identifier: Apache-2.0
// Secret residue: after an operation returns, successfully or not, no copy
// of the DEK, a session key, a shared secret or a private key may remain
// in memory the library gave back: in blocks it released (scanned at
// release, before the allocator reuses them) or in the stack below the
// caller's frame (scanned right after the call returns). The residue stage
// scans the library built as shipped (-O2), so that a wipe the optimiser
// dropped shows up here; the test's own code may be built otherwise
// (ZUL_TEST_CODE_OPTIONS), the allocation interposer, whose hooks run inside
// the calls, never is (testing/support/allocation_interposer.cmake).
//
// Under OpenSSL the random generator is replaced by a fixed stream while an
// operation runs, so the ephemeral keys it draws are known in advance, and
// every allocation failure path is watched as well.

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/backend.h"
#include "common/wipe.h"
#include "support/allocation_interposer.h"
#include "support/bytes.h"
#include "support/fixed_random.h"
#include "support/log_capture.h"
#include "support/operations.h"
#include "support/oracles.h"
#include "zul_crypto.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZUL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZUL_SANITIZED 1
#endif
#endif
#ifndef ZUL_SANITIZED
#define ZUL_SANITIZED 0
#endif

namespace zul_test {
// The library's build (library_build.cc, written by tests/CMakeLists.txt).
extern const char kLibraryBuild[];
extern const bool kLibraryAsShipped;
}  // namespace zul_test

namespace {

using zul_alloc::Finding;
using zul_alloc::FixedRandom;
using zul_test::Bytes;
using zul_test::kCallSeed;
using zul_test::kSetupSeed;
using zul_test::material;
using zul_test::Operation;
using zul_test::OperationFactory;

// ---------------------------------------------------------------------------
// Running a call under watch.

// The stack below the caller is watched in builds whose frames are those of
// the shipped library. A sanitizer's or the coverage build's instrumented,
// unoptimised frames lie elsewhere and keep values an optimised build holds
// in registers (there the scan finds a copy of a fresh key's scalar that
// libcrypto's key generation leaves deep below the caller only sometimes);
// the residue stage runs this test in the optimised build as shipped.
#if defined(ZUL_INSTRUMENTED_BUILD)
constexpr bool kStackChecked = false;
#else
constexpr bool kStackChecked = !ZUL_SANITIZED;
#endif
// Under valgrind (ZUL_UNDER_VALGRIND set) the watch cannot run: it paints
// and scans dead stack frames, and valgrind's allocator replaces the hooks.
bool watch_unavailable() { return getenv("ZUL_UNDER_VALGRIND") != nullptr; }
// The call's frames start this far below the watcher's frame, leaving room
// for the painting and scanning that happen above them.
constexpr size_t kGap = size_t{32} * 1024;
constexpr size_t kRegion = size_t{256} * 1024;
constexpr unsigned char kPaint = 0x5A;

// Makes sure the pages below the stack pointer are part of the stack.
__attribute__((noinline)) void reach_down() {
  volatile unsigned char deep[kGap + kRegion + size_t{16} * 1024];
  for (size_t i = 0; i < sizeof(deep); i += 1024) deep[i] = 0;
}

__attribute__((noinline, no_sanitize_address)) void paint(unsigned char* lo,
                                                          size_t len) {
  volatile unsigned char* p = lo;
  for (size_t i = 0; i < len; ++i) p[i] = kPaint;
}

__attribute__((noinline)) void call_below(const std::function<void()>& call) {
  volatile unsigned char pad[kGap];
  pad[0] = 0;
  pad[kGap - 1] = 0;
  call();
  __asm__ volatile("" : : "r"(pad) : "memory");
}

// Runs |call| with released blocks scanned, and, where the stack can be
// watched, scans the stack below the caller afterwards, once |after| has
// run. |fail_at| is the allocation made to fail (0: none); |*reached| tells
// whether it was.
__attribute__((noinline)) std::vector<Finding> watch(
    const std::function<void()>& call, long fail_at, bool* reached,
    const std::function<void()>& after = [] {}) {
  unsigned char* const top =
      static_cast<unsigned char*>(__builtin_frame_address(0));
  unsigned char* const lo = top - kGap - kRegion;
  if (kStackChecked) {
    reach_down();
    paint(lo, kRegion);
  }
  zul_alloc::arm(fail_at);
  zul_alloc::set_scanning(true);
  call_below(call);
  zul_alloc::set_scanning(false);
  *reached = zul_alloc::disarm().failed;
  // Secrets that only the results reveal, for the stack scan.
  after();
  if (kStackChecked) zul_alloc::scan(lo, kRegion, "stack below the caller");
  return zul_alloc::take_findings();
}

// Residue that libcrypto leaves and the library cannot reach:
// - OpenSSL 3's P-256 implementation for x86-64 and ARM (ecp_nistz256.c,
//   ecp_nistz256_windowed_mul) copies each scalar of a point multiplication
//   into a 33-byte heap block (little-endian, hence "reversed" here) and
//   releases it with OPENSSL_free, uncleared. Every ECDH agreement passes
//   the private scalar through it. BoringSSL, the Android backend, clears
//   every block it releases.
bool known_libcrypto_residue(const Finding& f) {
  return f.where.find("libcrypto block of 33 bytes allocated at ") == 0 &&
         f.where.find("ecp_nistz256.c") != std::string::npos;
}

// Drops the known residue from |findings|, counting it in |*known|.
std::vector<Finding> unexpected(const std::vector<Finding>& findings,
                                long* known) {
  std::vector<Finding> out;
  for (const Finding& f : findings) {
    if (known_libcrypto_residue(f)) {
      ++*known;
    } else {
      out.push_back(f);
    }
  }
  return out;
}

std::string describe(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings) {
    out += "  " + f.secret + " in " + f.where + " at offset " +
           std::to_string(f.offset) + "\n";
  }
  return out;
}

// RFC 4231 needs no secret of its own here: the keys are material.
OperationFactory hmac_of_key(size_t key_len) {
  return zul_test::hmac_operation(material("residue hmac key", key_len),
                                  zul_test::text_bytes("data"));
}

using zul_test::kDhAgreement;
using zul_test::kEcdhAgreement;
using zul_test::KernelRequest;

struct Case {
  const char* name;
  OperationFactory make;
  bool sweep_failures;  // also watch every allocation failure path
};

// Names the case in gtest messages.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"aes_encrypt", zul_test::aes_encrypt_operation(), true},
    {"aes_decrypt", zul_test::aes_decrypt_operation(false), true},
    {"aes_decrypt_damaged", zul_test::aes_decrypt_operation(true), true},
    {"hashSHA256",
     zul_test::sha256_operation(material("residue shared secret", 32), Bytes()),
     false},
    {"hmacSHA256", hmac_of_key(32), true},
    {"hmacSHA256_long_key", hmac_of_key(100), true},
    {"generate_dek", zul_test::generate_dek_operation(false), true},
    {"generate_dek_system_random", zul_test::generate_dek_operation(true),
     false},
    {"ecdh_GenKeyPair", zul_test::ecdh_key_pair_operation(), true},
    {"ecdh_gen_keypair", zul_test::ecdh_short_key_pair_operation(), true},
    {"ecdh_encryptDEK", zul_test::ecdh_wrap_operation(32u), true},
    {"ecdh_encryptDEK_64", zul_test::ecdh_wrap_operation(64u), false},
    {"ecdh_decryptEDEK", zul_test::unwrap_operation(kEcdhAgreement, 32u, true),
     true},
    {"ecdh_decryptEDEK_wrong_key",
     zul_test::unwrap_operation(kEcdhAgreement, 32u, false), false},
    {"ecdh_deriveSS_fresh_pair", zul_test::ecdh_derive_operation(true), true},
    {"ecdh_deriveSS_given_key", zul_test::ecdh_derive_operation(false), true},
    {"ecdh_setDPri", zul_test::ecdh_load_scalar_operation(), true},
    {"dh_GenKeyPair", zul_test::dh_key_pair_operation(), true},
    {"dh_encryptDEK", zul_test::dh_wrap_operation(), true},
    {"dh_decryptEDEK", zul_test::unwrap_operation(kDhAgreement, 32u, true),
     true},
    {"dh_decryptEDEK_wrong_key",
     zul_test::unwrap_operation(kDhAgreement, 32u, false), false},
    {"rsa_genKeyPair", zul_test::rsa_key_pair_operation(2048), false},
    {"rsa_genKeyPair_1024", zul_test::rsa_key_pair_operation(1024), true},
    {"rsa_encryptByPub", zul_test::rsa_wrap_operation(false), true},
    {"rsa_decryptByPair", zul_test::rsa_unwrap_operation(true), true},
    {"rsa_decryptByPair_wrong_key", zul_test::rsa_unwrap_operation(false),
     false},
    {"free_ZUL_CRYPTO", zul_test::free_context_operation(), false},
    {"encrypt_dek", zul_test::kernel_path_operation(KernelRequest::kEncrypt),
     false},
    {"decrypt_edek", zul_test::kernel_path_operation(KernelRequest::kDecrypt),
     false},
    {"decrypt_edek_refused",
     zul_test::kernel_path_operation(KernelRequest::kDecryptRefused), false},
    {"zul_drv_get_kek_private",
     zul_test::kernel_path_operation(KernelRequest::kGetPrivateKek), false},
};

struct Watched {
  std::vector<Finding> findings;
  bool failure_reached = false;
  bool consistent = true;
};

// Makes a fresh operation and watches its call. |fail_at| as for watch().
// The operation is made and prepared under the fixed stream kSetupSeed, its
// call made under kCallSeed, so that what RegisterSecrets() learns from the
// generator is what the call will draw.
Watched run_once(const Case& c, long fail_at) {
  zul_alloc::clear_secrets();
  Watched w;
  {
    std::unique_ptr<FixedRandom> fixed =
        std::make_unique<FixedRandom>(kSetupSeed);
    std::unique_ptr<Operation> op = c.make();
    if (op->draws_system_random()) fixed.reset();
    op->Prepare();
    op->RegisterSecrets();
    if (::testing::Test::HasFatalFailure()) return w;
    FixedRandom::restart(kCallSeed);
    w.findings = watch([&] { op->Run(); }, fail_at, &w.failure_reached,
                       [&] {
                         op->RegisterRevealedSecrets();
                         op->WipeOutputs();
                       });
    w.consistent = op->consistent();
    op.reset();
  }
  zul_alloc::clear_secrets();
  return w;
}

class SecretResidue : public ::testing::TestWithParam<Case> {
 protected:
  zul_test::LogCapture log_;
};

TEST_P(SecretResidue, NothingLeftBehind) {
  if (watch_unavailable()) GTEST_SKIP() << "no residue watch under valgrind";
  const Case& c = GetParam();
  long known = 0;
  const Watched ok = run_once(c, 0);
  const std::vector<Finding> found = unexpected(ok.findings, &known);
  EXPECT_TRUE(found.empty()) << c.name << " left secrets behind:\n"
                             << describe(found);
  EXPECT_TRUE(ok.consistent)
      << "the fixed random stream did not give the call the keys learned";
  long paths = 0;
  if (c.sweep_failures && zul_alloc::libcrypto_hooked()) {
    for (long k = 1; k < 100000 && !HasFatalFailure(); ++k) {
      SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(k) +
                   " failing");
      log_.clear();
      const Watched w = run_once(c, k);
      const std::vector<Finding> f = unexpected(w.findings, &known);
      EXPECT_TRUE(f.empty()) << c.name << " left secrets behind:\n"
                             << describe(f);
      if (!w.failure_reached) break;
      ++paths;
    }
  }
  RecordProperty("failure_paths_watched", static_cast<int>(paths));
  RecordProperty("known_libcrypto_residue", static_cast<int>(known));
  printf(
      "[ residue  ] %-26s %s clean after success and %ld allocation"
      " failure paths%s\n",
      c.name, kStackChecked ? "heap and stack" : "heap", paths,
      known > 0 ? " (libcrypto's P-256 scalar copy seen)" : "");
}

// What the scans below say holds for the library as built here; the residue
// stage sets ZUL_RESIDUE_AS_SHIPPED, and there a clean scan of a library
// built otherwise than shipped is no result.
TEST(ResidueWatch, ScansTheLibraryAsShipped) {
  printf("[ residue  ] library built %s, %s\n", zul_test::kLibraryBuild,
         zul_test::kLibraryAsShipped ? "as shipped" : "not as shipped");
  if (getenv("ZUL_RESIDUE_AS_SHIPPED") != nullptr) {
    EXPECT_TRUE(zul_test::kLibraryAsShipped)
        << "the residue stage scans the library as shipped (RelWithDebInfo, "
           "-O2, uninstrumented); this one is "
        << zul_test::kLibraryBuild;
  }
}

// The watch itself: a secret left in a released block or in a dead frame
// must be found, or a clean result above means nothing.
__attribute__((noinline)) void leave_on_stack(const Bytes& s) {
  volatile unsigned char copy[64];
  for (size_t i = 0; i < s.size() && i < sizeof(copy); ++i) copy[i] = s[i];
}

TEST(ResidueWatch, SeesWhatIsLeftBehind) {
  if (watch_unavailable()) GTEST_SKIP() << "no residue watch under valgrind";
  const Bytes s = material("residue self-check", 32);
  zul_alloc::clear_secrets();
  zul_alloc::add_secret("planted", s);
  bool reached = false;
  // Called through pointers, so that the pair is not optimised away.
  void* (*volatile alloc)(size_t) = malloc;
  void (*volatile release)(void*) = free;
  EXPECT_FALSE(watch(
                   [&] {
                     void* p = alloc(48);
                     memcpy(static_cast<char*>(p) + 8, s.data(), s.size());
                     release(p);
                   },
                   0, &reached)
                   .empty());
  if (zul_alloc::libcrypto_hooked()) {
    EXPECT_FALSE(watch(
                     [&] {
                       void* p = OPENSSL_malloc(40);
                       memcpy(p, s.data(), s.size());
                       OPENSSL_free(p);
                     },
                     0, &reached)
                     .empty());
  }
  if (kStackChecked) {
    EXPECT_FALSE(watch([&] { leave_on_stack(s); }, 0, &reached).empty());
  }
  EXPECT_TRUE(watch([] {}, 0, &reached).empty());
  zul_alloc::clear_secrets();
}

// The stack burn (zul::wipe_stack) itself: what a routine the caller has
// returned from left 4 to 8 KiB below the caller's frame is gone after it.
constexpr size_t kLeftFrameLen = size_t{10} * 1024;

// Leaves |s| |depth| bytes below |caller|, in a frame of its own that
// reaches that deep.
__attribute__((noinline)) void leave_below(const unsigned char* caller,
                                           const Bytes& s, size_t depth) {
  volatile unsigned char frame[kLeftFrameLen];
  const uintptr_t at = reinterpret_cast<uintptr_t>(caller) - depth;
  const uintptr_t lo = reinterpret_cast<uintptr_t>(&frame[0]);
  if (at < lo || at + s.size() > lo + sizeof(frame)) {
    ADD_FAILURE() << "the frame does not reach " << depth << " bytes down";
    return;
  }
  for (size_t i = 0; i < s.size(); ++i) frame[at - lo + i] = s[i];
}

// Calls leave_below from its own frame, then burns the stack when |burn|.
__attribute__((noinline)) void leave_then_burn(const Bytes& s, size_t depth,
                                               bool burn) {
  const unsigned char* const caller =
      static_cast<const unsigned char*>(__builtin_frame_address(0));
  leave_below(caller, s, depth);
  if (burn) zul::wipe_stack();
  __asm__ volatile("" : : "r"(caller) : "memory");
}

TEST(StackBurn, ClearsWhatReturnedFramesLeftBelowTheCaller) {
  if (watch_unavailable()) GTEST_SKIP() << "no residue watch under valgrind";
  if (!kStackChecked) GTEST_SKIP() << "frames of an instrumented build";
  const Bytes s = material("stack burn self-check", 32);
  zul_alloc::clear_secrets();
  zul_alloc::add_secret("left below", s);
  bool reached = false;
  for (size_t depth : {size_t{4096}, size_t{6144}, size_t{7680}}) {
    SCOPED_TRACE("left " + std::to_string(depth) + " bytes below");
    EXPECT_FALSE(
        watch([&] { leave_then_burn(s, depth, false); }, 0, &reached).empty())
        << "nothing left to burn: the check below means nothing";
    const std::vector<Finding> found =
        watch([&] { leave_then_burn(s, depth, true); }, 0, &reached);
    EXPECT_TRUE(found.empty()) << "left after the burn:\n" << describe(found);
  }
  zul_alloc::clear_secrets();
}

INSTANTIATE_TEST_SUITE_P(Operations, SecretResidue, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
