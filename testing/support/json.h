// SPDX-License-Identifier: Apache-2.0
// A small JSON reader for test data (RFC 8259): enough for published test
// vector files, with no dependency beyond the standard library.

#ifndef ZUL_TESTING_SUPPORT_JSON_H_
#define ZUL_TESTING_SUPPORT_JSON_H_

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace zul_test {
namespace json {

class Value {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_bool() const { return type_ == Type::kBool; }
  bool is_number() const { return type_ == Type::kNumber; }
  bool is_string() const { return type_ == Type::kString; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_object() const { return type_ == Type::kObject; }

  // Each accessor returns an empty or zero value when the type differs.
  bool as_bool() const { return type_ == Type::kBool && bool_; }
  // The number as written, e.g. "128" or "1.5e3".
  const std::string& number_text() const;
  // Stores the number in |out| and returns true when it is an integer that
  // fits 64 bits; returns false otherwise.
  bool as_int(int64_t* out) const;
  const std::string& as_string() const;
  const std::vector<Value>& items() const;
  const std::vector<std::pair<std::string, Value>>& members() const;

  // The member named |key| of an object, or null when absent (or when this
  // is not an object). The first of repeated names wins.
  const Value* find(const std::string& key) const;
  // Like find(), but returns a null value instead of nullptr.
  const Value& operator[](const std::string& key) const;

 private:
  friend class Parser;

  Type type_ = Type::kNull;
  bool bool_ = false;
  std::string text_;  // string contents, or a number as written
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
};

// Parses the whole of |text| into |out|. Returns false, with a message and
// byte offset in |error| when it is not null, on malformed input or nesting
// deeper than 200 levels; |out| is then left null.
bool parse(const std::string& text, Value* out, std::string* error);

// Reads and parses the file at |path|. Returns false, with a message in
// |error| when it is not null, when the file cannot be read or parsed.
bool parse_file(const std::string& path, Value* out, std::string* error);

}  // namespace json
}  // namespace zul_test

#endif  // ZUL_TESTING_SUPPORT_JSON_H_
