// SPDX-License-Identifier: Apache-2.0
#include "support/bytes.h"

namespace zul_test {
namespace {

// Maps either case to 0..15, so 'b' and 'B' both give 11. The -1 for other characters lets the
// caller detect them by sign.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool decode_hex(const std::string& text, Bytes* out) {
  out->clear();
  if (text.size() % 2 != 0) return false;
  // Digits collect in a local vector, so a bad digit halfway through returns with the already
  // cleared |out| still empty.
  Bytes bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For "3f", hi is 3 and lo is 15, giving 0x3F.
    bytes.push_back(static_cast<uint8_t>((hi << 4) | lo));
  }
  *out = std::move(bytes);
  return true;
}

std::string to_hex(const uint8_t* p, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * len);
  for (size_t i = 0; i < len; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 0x0F]);
  }
  return s;
}

std::string to_hex(const Bytes& bytes) {
  return to_hex(bytes.data(), bytes.size());
}

}  // namespace zul_test
