// SPDX-License-Identifier: Apache-2.0
// The constant-time helpers of src/common/constant_time.h against plain
// reference computations: masks and comparisons over words and bytes, the
// count of leading zero bytes, the shift by a secret amount, and the
// release of a public value.

#include "common/constant_time.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using zul::ct::Mask;

// A true mask has all 32 bits set and a false one has none, so the tests compare whole words: a
// helper that returned 1 for true would fail.
constexpr Mask kTrue = ~Mask{0};

Mask mask_of(bool b) { return b ? kTrue : 0; }

// Keeps the low byte of each draw. The callers seed the generator with constants, so a failing
// input comes back on the next run.
Bytes random_bytes(std::mt19937* rng, size_t n) {
  Bytes out(n);
  for (unsigned char& b : out) b = static_cast<unsigned char>((*rng)() & 0xFF);
  return out;
}

TEST(ConstantTime, WordMasksAgreeWithTheOperators) {
  // The values sit on both sides of the edges where mask arithmetic can slip: zero, the 250-byte
  // limit on an RSA-wrapped DEK, the end of the byte range, and bit 31, where a comparison that
  // looked only at the sign of a - b would go wrong. For a = 0 and b = 0xFFFFFFFF, a - b wraps to
  // 1, yet lt must be true.
  const uint32_t values[] = {
      0,   1,           2,           250,         251,         255,
      256, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  for (uint32_t a : values) {
    SCOPED_TRACE(a);
    EXPECT_EQ(mask_of(a == 0), zul::ct::is_zero(a));
    EXPECT_EQ(mask_of((a >> 31) != 0), zul::ct::msb(a));
    for (uint32_t b : values) {
      SCOPED_TRACE(b);
      EXPECT_EQ(mask_of(a == b), zul::ct::eq(a, b));
      EXPECT_EQ(mask_of(a < b), zul::ct::lt(a, b));
      EXPECT_EQ(mask_of(a <= b), zul::ct::le(a, b));
      EXPECT_EQ(a, zul::ct::select(kTrue, a, b));
      EXPECT_EQ(b, zul::ct::select(0, a, b));
    }
  }
}

TEST(ConstantTime, ByteMasksAgreeWithTheOperatorsForEveryPair) {
  for (uint32_t a = 0; a < 256; ++a) {
    for (uint32_t b = 0; b < 256; ++b) {
      // The last term selects the smaller byte: for a = 3 and b = 7 the mask is all ones and 3 is
      // expected. A plain condition with a return reports the first bad pair alone, not up to
      // 65,536 failures.
      if (zul::ct::eq(a, b) != mask_of(a == b) ||
          zul::ct::lt(a, b) != mask_of(a < b) ||
          zul::ct::le(a, b) != mask_of(a <= b) ||
          zul::ct::select_byte(zul::ct::lt(a, b), static_cast<unsigned char>(a),
                               static_cast<unsigned char>(b)) !=
              (a < b ? a : b)) {
        ADD_FAILURE() << a << " and " << b;
        return;
      }
    }
  }
}

TEST(ConstantTime, ByteStringComparisons) {
  const struct {
    const char* what;
    Bytes a;
    Bytes b;
  } cases[] = {
      {"empty", {}, {}},
      {"one equal byte", {7}, {7}},
      {"one smaller byte", {6}, {7}},
      {"one larger byte", {8}, {7}},
      {"first byte decides against the last", {1, 0}, {0, 0xFF}},
      {"last byte decides", {5, 0, 1}, {5, 0, 2}},
      {"equal", {0xFF, 0, 0x80, 0x7F}, {0xFF, 0, 0x80, 0x7F}},
      {"zeros", Bytes(32, 0), Bytes(32, 0)},
      {"zeros below one", Bytes(32, 0),
       [] {
         Bytes one(32, 0);
         one[31] = 1;
         return one;
       }()},
      {"top bit",
       [] {
         // 0x80 against 0x7F must compare as larger; read as signed chars, it would be -128
         // against 127 and come out smaller.
         Bytes v(32, 0);
         v[0] = 0x80;
         return v;
       }(),
       Bytes(32, 0x7F)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.a.size(), c.b.size());
    const size_t n = c.a.size();
    // memcmp orders bytes as unsigned with the first difference deciding, which is the big-endian
    // number order expected of bytes_lt. It is skipped for n = 0 because an empty vector's data()
    // may be null, which memcmp does not allow.
    const int cmp = n == 0 ? 0 : memcmp(c.a.data(), c.b.data(), n);
    EXPECT_EQ(mask_of(cmp == 0), zul::ct::bytes_eq(c.a.data(), c.b.data(), n));
    EXPECT_EQ(mask_of(cmp < 0), zul::ct::bytes_lt(c.a.data(), c.b.data(), n));
    EXPECT_EQ(mask_of(cmp > 0), zul::ct::bytes_lt(c.b.data(), c.a.data(), n));
    bool all_zero = true;
    for (unsigned char v : c.a) all_zero = all_zero && v == 0;
    EXPECT_EQ(mask_of(all_zero), zul::ct::bytes_zero(c.a.data(), n));
  }

  // Random 32-byte numbers, and numbers that share a prefix.
  std::mt19937 rng(1234);
  for (int i = 0; i < 2000; ++i) {
    Bytes a = random_bytes(&rng, 32);
    Bytes b = random_bytes(&rng, 32);
    // Runs through 0 to 32, so i = 32, 65 and so on copy the whole number and give equal pairs,
    // which random bytes alone would practically never produce.
    const size_t shared = static_cast<size_t>(i % 33);
    memcpy(b.data(), a.data(), shared);
    const int cmp = memcmp(a.data(), b.data(), 32);
    if (zul::ct::bytes_lt(a.data(), b.data(), 32) != mask_of(cmp < 0) ||
        zul::ct::bytes_eq(a.data(), b.data(), 32) != mask_of(cmp == 0)) {
      ADD_FAILURE() << "pair " << i << ", " << shared << " bytes shared";
      return;
    }
  }
}

TEST(ConstantTime, LeadingZeroBytes) {
  const struct {
    size_t len;
    size_t zeros;
    unsigned char next;  // the first non-zero byte
  } cases[] = {
      {0, 0, 0},      {1, 0, 1},      {1, 1, 0},      {256, 0, 0x80},
      {256, 1, 1},    {256, 2, 0xFF}, {256, 3, 0x5D}, {256, 8, 1},
      {256, 31, 2},   {256, 32, 1},   {256, 255, 1},  {256, 256, 0},
      {32, 31, 0x10}, {400, 300, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.zeros) + " of " + std::to_string(c.len));
    // The filler is non-zero, so the count has to stop at v[zeros].
    Bytes v(c.len, 0xA5);
    for (size_t i = 0; i < c.zeros; ++i) v[i] = 0;
    // When all bytes are zero, as in 256 of 256, this index would lie past the end.
    if (c.zeros < c.len) v[c.zeros] = c.next;
    EXPECT_EQ(c.zeros, zul::ct::leading_zero_bytes(v.data(), v.size()));
  }
}

TEST(ConstantTime, ShiftLeftByEveryAmount) {
  std::mt19937 rng(99);
  for (size_t len : {1u, 2u, 5u, 31u, 32u, 256u}) {
    const Bytes original = random_bytes(&rng, len);
    // The range includes shift == len, where nothing is left to copy and the result is all zeros.
    for (size_t shift = 0; shift <= len; ++shift) {
      SCOPED_TRACE("length " + std::to_string(len) + ", shift " +
                   std::to_string(shift));
      Bytes expected(len, 0);
      memcpy(expected.data(), original.data() + shift, len - shift);
      // The shift works in place, so each amount starts from a fresh copy. With length 5 and shift
      // 2, bytes 2 to 4 move to the front and the last two become zero.
      Bytes v = original;
      zul::ct::shift_left_bytes(v.data(), v.size(),
                                static_cast<uint32_t>(shift));
      ASSERT_EQ(expected, v);
    }
  }
}

TEST(ConstantTime, DeclassifyGivesTheValueBack) {
  for (uint32_t v : {0u, 1u, 0x12345678u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(v, zul::ct::declassify(v));
    uint32_t copy = v;
    // The pointer form works on the caller's memory and must leave its bytes unchanged.
    zul::ct::declassify(&copy, sizeof(copy));
    EXPECT_EQ(v, copy);
  }
}

}  // namespace
