// SPDX-License-Identifier: Apache-2.0
// Byte strings and the fixed-layout records of the library's interface:
// hexadecimal text, raw record images, and little-endian fields.

#ifndef ZUL_TESTING_SUPPORT_BYTES_H_
#define ZUL_TESTING_SUPPORT_BYTES_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace zul_test {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Hexadecimal.

// Decodes |text| (an even number of digits, either case, nothing else) into
// |out|. Returns false, leaving |out| empty, on any other text.
bool decode_hex(const std::string& text, Bytes* out);

// Decodes |text|, which the caller knows to be well formed (a literal in a
// test); malformed text yields an empty result and a test failure
// (hex_literal.cc, GoogleTest programs only).
Bytes hex(const std::string& text);

// Lower-case hexadecimal of |len| bytes at |p|.
std::string to_hex(const uint8_t* p, size_t len);
std::string to_hex(const Bytes& bytes);

// ---------------------------------------------------------------------------
// Byte strings.

// The characters of |text|, without a terminator.
inline Bytes text_bytes(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

inline bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}
inline bool all_zero(const Bytes& b) { return all_zero(b.data(), b.size()); }

// True when every one of |n| bytes at |p| is |value|.
inline bool all_bytes(const uint8_t* p, size_t n, uint8_t value) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != value) return false;
  }
  return true;
}

// True when bytes [from, to) of |now| equal those of |before|.
inline bool same_range(const uint8_t* now, const Bytes& before, size_t from,
                       size_t to) {
  return to <= before.size() && from <= to &&
         memcmp(now + from, before.data() + from, to - from) == 0;
}
inline bool same_record(const uint8_t* now, const Bytes& before) {
  return same_range(now, before, 0, before.size());
}

// Little-endian field access on raw record bytes.
inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---------------------------------------------------------------------------
// Records.

// The whole image of a record.
template <typename Record>
Bytes bytes_of(const Record& r) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
  return Bytes(p, p + sizeof(r));
}

// A record with every byte |byte|.
template <typename Record>
Record filled(uint8_t byte) {
  Record r;
  memset(&r, byte, sizeof(r));
  return r;
}

template <typename Record>
void fill(Record& r, uint8_t byte) {
  memset(&r, byte, sizeof(r));
}

// A record from |b|, zero-padded or cut to its size.
template <typename Record>
Record record_from(const Bytes& b) {
  Record r;
  memset(&r, 0, sizeof(r));
  memcpy(&r, b.data(), b.size() < sizeof(r) ? b.size() : sizeof(r));
  return r;
}

// Fills a whole record from its stored hex image; false unless the image
// has exactly the record's size.
template <typename Record>
bool record_from_hex(const std::string& text, Record* rec) {
  const Bytes b = hex(text);
  if (b.size() != sizeof(Record)) return false;
  memcpy(rec, b.data(), sizeof(Record));
  return true;
}

// A key record of |type| holding |content|.
template <typename Record>
Record key_record(uint32_t type, const Bytes& content) {
  Record r;
  memset(&r, 0, sizeof(r));
  r.type = type;
  r.len = static_cast<uint32_t>(content.size());
  if (!content.empty()) memcpy(r.buf, content.data(), content.size());
  return r;
}

// The content of a key record: its first len bytes.
template <typename Record>
Bytes content_of(const Record& r) {
  return Bytes(r.buf, r.buf + r.len);
}

// The same, empty when len is beyond the buffer.
template <typename Record>
Bytes content_or_empty(const Record& r) {
  return Bytes(r.buf, r.buf + (r.len <= sizeof(r.buf) ? r.len : 0));
}

}  // namespace zul_test

#endif  // ZUL_TESTING_SUPPORT_BYTES_H_
