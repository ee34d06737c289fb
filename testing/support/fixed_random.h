// SPDX-License-Identifier: Apache-2.0
// A fixed random stream in place of libcrypto's generator, for the
// reliability tests: an operation given the same stream draws the same keys
// and takes the same path, so its secrets are known in advance and its
// allocations are the same from run to run.
//
// The stream runs inside the calls the residue test watches, below the
// library's frames, so it is compiled with the build type's flags, beside
// the allocation interposer (interposer/fixed_random.cc; linked into the
// executables that link the interposer): unoptimised, its frames would
// keep the words it hands out, and a scan would find them there.

#ifndef ZUL_TESTING_SUPPORT_FIXED_RANDOM_H_
#define ZUL_TESTING_SUPPORT_FIXED_RANDOM_H_

#include <stdint.h>

#include "common/backend.h"

namespace zul_alloc {

// A fixed random stream (splitmix64) in place of libcrypto's generator, for
// as long as an instance lives. OpenSSL only: BoringSSL's generator cannot
// be replaced.
class FixedRandom {
 public:
  explicit FixedRandom(uint64_t seed);
  ~FixedRandom();
  FixedRandom(const FixedRandom&) = delete;
  FixedRandom& operator=(const FixedRandom&) = delete;

  static bool available() { return !zul::kBoringSSL; }

  // Starts the stream again from |seed|.
  static void restart(uint64_t seed);
};

}  // namespace zul_alloc

#endif  // ZUL_TESTING_SUPPORT_FIXED_RANDOM_H_
