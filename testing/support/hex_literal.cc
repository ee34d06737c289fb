// SPDX-License-Identifier: Apache-2.0
// hex() reports a malformed literal as a test failure, so it lives apart
// from the rest of bytes.cc: the fuzz targets use the byte helpers without
// GoogleTest.

#include <gtest/gtest.h>

#include "support/bytes.h"

namespace zul_test {

Bytes hex(const std::string& text) {
  Bytes out;
  EXPECT_TRUE(decode_hex(text, &out)) << "malformed hex literal: " << text;
  return out;
}

}  // namespace zul_test
