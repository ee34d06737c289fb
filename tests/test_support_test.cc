// SPDX-License-Identifier: Apache-2.0
// The JSON and hex readers that the published-vector tests rely on.

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "support/bytes.h"
#include "support/json.h"

namespace {

using zul_test::json::Value;

// Checks a JSON parser and a hex codec against fixed inputs: JSON that must be accepted, JSON that
// must be refused, and hex in both directions. The tests share no state, so they can run in any
// order. The first reads a parsed Value back by name, by index and through typed accessors.
TEST(JsonReader, ReadsDocument) {
  const std::string text =
      " {\"a\": [1, -20, 3.5e2, true, false, null],\n"
      "  \"s\": \"q\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\",\n"
      "  \"o\": {\"k\": {}}, \"e\": [], \"a\": 0} ";
  Value v;
  std::string error;
  ASSERT_TRUE(zul_test::json::parse(text, &v, &error)) << error;
  ASSERT_TRUE(v.is_object());
  const Value& a = v["a"];  // the first of repeated names
  ASSERT_EQ(a.items().size(), 6u);
  int64_t n = 0;
  EXPECT_TRUE(a.items()[1].as_int(&n));
  EXPECT_EQ(n, -20);
  // 3.5e2 equals 350, yet as_int must refuse it, and number_text must return its spelling
  // unchanged.
  EXPECT_FALSE(a.items()[2].as_int(&n));
  EXPECT_EQ(a.items()[2].number_text(), "3.5e2");
  EXPECT_TRUE(a.items()[3].as_bool());
  EXPECT_TRUE(a.items()[4].is_bool());
  EXPECT_TRUE(a.items()[5].is_null());
  EXPECT_EQ(v["s"].as_string(), "q\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_TRUE(v["o"]["k"].is_object());
  EXPECT_TRUE(v["e"].is_array());
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_TRUE(v["missing"]["deeper"].is_null());
}

TEST(JsonReader, RejectsMalformedText) {
  const char* kCases[] = {
      "",         "{",       "[1,]",  "{\"a\" 1}", "{\"a\":1,}", "01",
      "1.",       "-",       "tru",   "\"open",    "\"\\x\"",    "\"\\ud800\"",
      "\"a\nb\"", "[1] [2]", "{1:2}", "[1 2]",
  };
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    Value v;
    std::string error;
    EXPECT_FALSE(zul_test::json::parse(text, &v, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(v.is_null());
  }
  Value v;
  // Deep nesting must end in a plain failure, not a stack exhausted by recursion; a null error
  // pointer must be accepted too.
  EXPECT_FALSE(zul_test::json::parse(std::string(1000000, '['), &v, nullptr));
}

TEST(Hex, DecodesAndEncodes) {
  zul_test::Bytes b;
  ASSERT_TRUE(zul_test::decode_hex("00ff7Fa5", &b));
  EXPECT_EQ(b, (zul_test::Bytes{0x00, 0xff, 0x7f, 0xa5}));
  EXPECT_EQ(zul_test::to_hex(b), "00ff7fa5");
  // b still holds four bytes here, so the empty result shows that old content is dropped.
  EXPECT_TRUE(zul_test::decode_hex("", &b));
  EXPECT_TRUE(b.empty());
  for (const char* bad : {"0", "0g", "zz", "0 1f"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(zul_test::decode_hex(bad, &b));
    EXPECT_TRUE(b.empty());
  }
}

}  // namespace
