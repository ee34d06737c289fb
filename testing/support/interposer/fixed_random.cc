// SPDX-License-Identifier: Apache-2.0
// The fixed random stream of support/fixed_random.h.
#include "support/fixed_random.h"

#include <stdint.h>

#include "common/backend.h"

namespace zul_alloc {
namespace {

uint64_t g_state = 0;

#if !defined(OPENSSL_IS_BORINGSSL)
uint64_t g_word = 0;

uint64_t next() {
  uint64_t z = (g_state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Leaves no copy of what it hands out on its own stack: the word lives in
// g_word, cleared at the end.
int bytes(unsigned char* buf, int num) {
  for (int i = 0; i < num; ++i) {
    if (i % 8 == 0) g_word = next();
    buf[i] = static_cast<unsigned char>(g_word >> (8 * (i % 8)));
  }
  g_word = 0;
  return 1;
}

int seed(const void*, int) { return 1; }
int add(const void*, int, double) { return 1; }
int status() { return 1; }

const RAND_METHOD kMethod = {seed, bytes, nullptr, add, bytes, status};
#endif

}  // namespace

FixedRandom::FixedRandom(uint64_t seed) {
  g_state = seed;
#if !defined(OPENSSL_IS_BORINGSSL)
  RAND_set_rand_method(&kMethod);
#endif
}

FixedRandom::~FixedRandom() {
#if !defined(OPENSSL_IS_BORINGSSL)
  RAND_set_rand_method(nullptr);
#endif
}

void FixedRandom::restart(uint64_t seed) { g_state = seed; }

}  // namespace zul_alloc
