// SPDX-License-Identifier: Apache-2.0
// A fixed random stream in place of libcrypto's generator, for the
// reliability tests: an operation given the same stream draws the same keys
// and takes the same path, so its secrets are known in advance and its
// allocations are the same from run to run.

#ifndef ZUL_TESTING_SUPPORT_FIXED_RANDOM_H_
#define ZUL_TESTING_SUPPORT_FIXED_RANDOM_H_

#include <stdint.h>
#include <string.h>

#include "common/backend.h"

namespace zul_alloc {

// A fixed random stream (splitmix64) in place of libcrypto's generator, for
// as long as an instance lives. OpenSSL only: BoringSSL's generator cannot
// be replaced.
class FixedRandom {
 public:
  explicit FixedRandom(uint64_t seed) {
    state_ = seed;
#if !defined(OPENSSL_IS_BORINGSSL)
    RAND_set_rand_method(&kMethod);
#endif
  }
  ~FixedRandom() {
#if !defined(OPENSSL_IS_BORINGSSL)
    RAND_set_rand_method(nullptr);
#endif
  }
  FixedRandom(const FixedRandom&) = delete;
  FixedRandom& operator=(const FixedRandom&) = delete;

  static bool available() { return !zul::kBoringSSL; }
  // Starts the stream again from |seed|.
  static void restart(uint64_t seed) { state_ = seed; }

 private:
  static uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Leaves no copy of what it hands out on its own stack.
  static int bytes(unsigned char* buf, int num) {
    for (int i = 0; i < num; ++i) {
      if (i % 8 == 0) word_ = next();
      buf[i] = static_cast<unsigned char>(word_ >> (8 * (i % 8)));
    }
    word_ = 0;
    return 1;
  }
  static int seed(const void*, int) { return 1; }
  static int add(const void*, int, double) { return 1; }
  static int status() { return 1; }

  static inline uint64_t state_ = 0;
  static inline uint64_t word_ = 0;
#if !defined(OPENSSL_IS_BORINGSSL)
  static inline const RAND_METHOD kMethod = {seed, bytes, nullptr,
                                             add,  bytes, status};
#endif
};

}  // namespace zul_alloc

#endif  // ZUL_TESTING_SUPPORT_FIXED_RANDOM_H_
