// Hexadecimal text to bytes and back, for test data.

#ifndef ZUL_TESTS_SUPPORT_HEX_H_
#define ZUL_TESTS_SUPPORT_HEX_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace zul_test {

using Bytes = std::vector<uint8_t>;

// Decodes |text| (an even number of digits, either case, nothing else) into
// |out|. Returns false, leaving |out| empty, on any other text.
bool decode_hex(const std::string& text, Bytes* out);

// Decodes |text|, which the caller knows to be well formed (a literal in a
// test); malformed text yields an empty result and a test failure.
Bytes hex(const std::string& text);

// Lower-case hexadecimal of |len| bytes at |p|.
std::string to_hex(const uint8_t* p, size_t len);
std::string to_hex(const Bytes& bytes);

}  // namespace zul_test

#endif  // ZUL_TESTS_SUPPORT_HEX_H_
