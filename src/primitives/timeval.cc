// SPDX-License-Identifier: Apache-2.0
// Difference of two time values in milliseconds, free of undefined
// behaviour for every input: all arithmetic that could overflow is done on
// unsigned 64-bit values, which wrap.

#include <stdint.h>

#include "zul_crypto.h"

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;

// a - b for values held in fields of at most 64 bits, wrapping on overflow.
int64_t wrapping_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) -
                              static_cast<uint64_t>(b));
}

}  // namespace

int64_t timeval_diff(const struct timeval* start, const struct timeval* end,
                     struct timeval* diff) {
  int64_t sec = wrapping_sub(end->tv_sec, start->tv_sec);
  int64_t usec = wrapping_sub(end->tv_usec, start->tv_usec);
  if (usec < 0) {
    // Borrow whole seconds until the microseconds are no longer negative;
    // a value of one second or more is left as it is.
    // The product can exceed 64 bits when the fields are 64 bits wide, so it
    // is formed unsigned; the sum lands in [0, 999999] and is exact.
    const int64_t borrow = (-(usec + 1)) / kMicrosPerSecond + 1;
    usec = static_cast<int64_t>(static_cast<uint64_t>(usec) +
                                static_cast<uint64_t>(borrow) *
                                    static_cast<uint64_t>(kMicrosPerSecond));
    sec = wrapping_sub(sec, borrow);
  }
  if (diff != nullptr) {
    diff->tv_sec = static_cast<decltype(diff->tv_sec)>(sec);
    diff->tv_usec = static_cast<decltype(diff->tv_usec)>(usec);
  }
  const uint64_t ms =
      static_cast<uint64_t>(sec) * 1000u + static_cast<uint64_t>(usec / 1000);
  return static_cast<int64_t>(ms);
}
