// SPDX-License-Identifier: Apache-2.0
// Constant-time building blocks for code that handles secrets. None of them
// branches on, or computes an address from, the values it is given: their
// instruction sequence and memory accesses depend on lengths alone, which
// are public.
//
// A mask is 0 for false and all ones for true. Masks are combined with &, |
// and ~ and consumed by select(); a value leaves secret-handling code only
// through declassify(), and only when it is public by design (a validity
// bit, a length the caller is told anyway).
//
// The compiler must never learn that a mask is 0 or all ones: it would then
// be free to turn the arithmetic on it back into a branch (a & b into "test
// a, then test b"). So every mask is made by msb(), whose result passes a
// value barrier, and select() hides the mask it consumes again.
//
// declassify() is an out-of-line call (constant_time.cc), the same call in
// every build. Only its body differs: in a build with
// ZUL_CONSTANT_TIME_VALIDATION it tells valgrind memcheck that the bytes are
// defined, so that a test that marks secret inputs undefined sees every
// branch or address that depends on a secret reported, except those behind
// a declassify(); in the shipped library it does nothing but stop the
// compiler. Every function that calls it compiles to the same instructions
// in both builds (scripts/constant-time.sh compares them).

#ifndef ZUL_COMMON_CONSTANT_TIME_H_
#define ZUL_COMMON_CONSTANT_TIME_H_

#include <stddef.h>
#include <stdint.h>

namespace zul::ct {

using Mask = uint32_t;

// Returns |a| unchanged, hidden from the optimiser, so that it cannot tell
// a mask is 0 or all ones and turn the arithmetic on it back into a branch.
inline uint32_t value_barrier(uint32_t a) {
  __asm__("" : "+r"(a) : /* no inputs */);
  return a;
}

// All ones when the top bit of |a| is set, else 0. The barrier keeps the
// compiler from seeing that the result is a mask, here and in every helper
// built on this one.
inline Mask msb(uint32_t a) { return value_barrier(0u - (a >> 31)); }

// All ones when |a| is zero.
inline Mask is_zero(uint32_t a) { return msb(~a & (a - 1)); }

// All ones when |a| == |b|.
inline Mask eq(uint32_t a, uint32_t b) { return is_zero(a ^ b); }

// All ones when |a| < |b| (unsigned).
inline Mask lt(uint32_t a, uint32_t b) {
  return msb(a ^ ((a ^ b) | ((a - b) ^ a)));
}

// All ones when |a| <= |b| (unsigned).
inline Mask le(uint32_t a, uint32_t b) { return ~lt(b, a); }

// |a| where |mask| is all ones, |b| where it is 0.
inline uint32_t select(Mask mask, uint32_t a, uint32_t b) {
  mask = value_barrier(mask);
  return (mask & a) | (~mask & b);
}

inline unsigned char select_byte(Mask mask, unsigned char a, unsigned char b) {
  return static_cast<unsigned char>(select(mask, a, b));
}

// All ones when the |len| bytes at |a| and |b| are equal.
inline Mask bytes_eq(const unsigned char* a, const unsigned char* b,
                     size_t len) {
  uint32_t diff = 0;
  for (size_t i = 0; i < len; ++i) diff |= static_cast<uint32_t>(a[i] ^ b[i]);
  return is_zero(diff);
}

// All ones when the |len| bytes at |a| are all zero.
inline Mask bytes_zero(const unsigned char* a, size_t len) {
  uint32_t acc = 0;
  for (size_t i = 0; i < len; ++i) acc |= a[i];
  return is_zero(acc);
}

// All ones when the big-endian number in the |len| bytes at |a| is below the
// one at |b|. Every byte of both is read whatever the values.
inline Mask bytes_lt(const unsigned char* a, const unsigned char* b,
                     size_t len) {
  Mask result = 0;
  Mask decided = 0;
  for (size_t i = 0; i < len; ++i) {
    const Mask below = lt(a[i], b[i]);
    const Mask above = lt(b[i], a[i]);
    result |= ~decided & below;
    decided |= below | above;
  }
  return result;
}

// The number of zero bytes at the start of the |len| bytes at |a| (|len|
// when all are zero), as a secret: a value to compute with, not to branch
// on. |len| is at most 2^31.
inline uint32_t leading_zero_bytes(const unsigned char* a, size_t len) {
  Mask still_zero = ~Mask{0};
  uint32_t count = 0;
  for (size_t i = 0; i < len; ++i) {
    still_zero &= is_zero(a[i]);
    count += still_zero & 1;
  }
  return count;
}

// Moves the |len| bytes at |buf| |shift| places towards the start, in place,
// filling the end with zeros: buf[i] becomes buf[i + shift], or 0 beyond the
// end. |shift| is secret and at most |len|; it is applied one bit at a time
// (by 1, 2, 4, ... places), every step reading and writing every byte, so
// the accesses depend on |len| alone.
inline void shift_left_bytes(unsigned char* buf, size_t len, uint32_t shift) {
  for (size_t step = 1, bit = 0; step <= len; step <<= 1, ++bit) {
    const Mask apply = 0u - ((shift >> bit) & 1);
    for (size_t i = 0; i < len; ++i) {
      const unsigned char moved = i + step < len ? buf[i + step] : 0;
      buf[i] = select_byte(apply, moved, buf[i]);
    }
  }
}

// Releases the |len| bytes at |p| as public: call it only on values that
// are public by design, once they are final. The compiler sees a call that
// may read and change the bytes: it cannot carry what it knew of them past
// it.
void declassify(const void* p, size_t len);

// Releases |v| as public and returns it.
inline uint32_t declassify(uint32_t v) {
  declassify(&v, sizeof(v));
  return v;
}

}  // namespace zul::ct

#endif  // ZUL_COMMON_CONSTANT_TIME_H_
