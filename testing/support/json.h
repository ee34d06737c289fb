// SPDX-License-Identifier: Apache-2.0
// A read-only JSON document for tests that read back what a program printed
// (zulctl's --json output): nlohmann's parser (Debian's nlohmann-json3-dev)
// fills a tree of Value, which keeps what those tests compare: the members
// of an object in their order, repeated names included, and each number as
// written. Published vectors are read with nlohmann::json itself
// (support/wycheproof_vectors.h).

#ifndef ZUL_TESTING_SUPPORT_JSON_H_
#define ZUL_TESTING_SUPPORT_JSON_H_

#include <stdint.h>

#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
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
  const std::string& number_text() const {
    return type_ == Type::kNumber ? text_ : empty_text();
  }
  // Stores the number in |out| and returns true when it is an integer that
  // fits 64 bits; returns false otherwise.
  bool as_int(int64_t* out) const {
    if (type_ != Type::kNumber || !integer_) return false;
    *out = int_;
    return true;
  }
  const std::string& as_string() const {
    return type_ == Type::kString ? text_ : empty_text();
  }
  const std::vector<Value>& items() const {
    static const std::vector<Value> kNone;
    return type_ == Type::kArray ? items_ : kNone;
  }
  const std::vector<std::pair<std::string, Value>>& members() const {
    static const std::vector<std::pair<std::string, Value>> kNone;
    return type_ == Type::kObject ? members_ : kNone;
  }

  // The member named |key| of an object, or null when absent (or when this
  // is not an object). The first of repeated names wins.
  const Value* find(const std::string& key) const {
    for (const auto& member : members()) {
      if (member.first == key) return &member.second;
    }
    return nullptr;
  }
  // Like find(), but returns a null value instead of nullptr.
  const Value& operator[](const std::string& key) const {
    static const Value kNull;
    const Value* v = find(key);
    return v != nullptr ? *v : kNull;
  }

 private:
  friend class Parser;

  static const std::string& empty_text() {
    static const std::string kEmpty;
    return kEmpty;
  }

  Type type_ = Type::kNull;
  bool bool_ = false;
  bool integer_ = false;  // a number that fits int64_t
  int64_t int_ = 0;
  std::string text_;  // string contents, or a number as written
  std::vector<Value> items_;
  std::vector<std::pair<std::string, Value>> members_;
};

// nlohmann's parser events, turned into a Value tree. Refuses nesting
// deeper than kMaxDepth, so that converting the tree cannot exhaust the
// stack.
class Parser : public nlohmann::json::json_sax_t {
 public:
  static constexpr size_t kMaxDepth = 200;

  bool null() override { return add(Value()); }
  bool boolean(bool b) override {
    Value v;
    v.type_ = Value::Type::kBool;
    v.bool_ = b;
    return add(std::move(v));
  }
  bool number_integer(number_integer_t n) override {
    return add(integer(n, std::to_string(n)));
  }
  bool number_unsigned(number_unsigned_t n) override {
    Value v = integer(0, std::to_string(n));
    v.integer_ = n <= static_cast<number_unsigned_t>(
                          std::numeric_limits<int64_t>::max());
    v.int_ = v.integer_ ? static_cast<int64_t>(n) : 0;
    return add(std::move(v));
  }
  bool number_float(number_float_t, const string_t& written) override {
    Value v;
    v.type_ = Value::Type::kNumber;
    v.text_ = written;
    return add(std::move(v));
  }
  bool string(string_t& s) override {
    Value v;
    v.type_ = Value::Type::kString;
    v.text_ = std::move(s);
    return add(std::move(v));
  }
  bool binary(binary_t&) override { return false; }  // not in JSON text
  bool start_object(std::size_t) override { return open(Value::Type::kObject); }
  bool key(string_t& k) override {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Type::kArray); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  // Parses the whole of |text|; see json::parse.
  bool run(const std::string& text, Value* out, std::string* error) {
    *out = Value();
    const bool ok = nlohmann::json::sax_parse(text, this) && done_;
    if (ok) {
      *out = std::move(root_);
    } else if (error != nullptr) {
      *error = error_.empty() ? "not a JSON text" : error_;
    }
    return ok;
  }

 private:
  static Value integer(int64_t n, std::string written) {
    Value v;
    v.type_ = Value::Type::kNumber;
    v.integer_ = true;
    v.int_ = n;
    v.text_ = std::move(written);
    return v;
  }

  bool add(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      done_ = true;
    } else if (open_.back().type_ == Value::Type::kArray) {
      open_.back().items_.push_back(std::move(v));
    } else {
      open_.back().members_.emplace_back(std::move(keys_.back()), std::move(v));
    }
    return true;
  }
  bool open(Value::Type type) {
    if (open_.size() >= kMaxDepth) {
      error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    open_.emplace_back();
    open_.back().type_ = type;
    keys_.emplace_back();
    return true;
  }
  bool close() {
    Value v = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    return add(std::move(v));
  }

  std::vector<Value> open_;        // the arrays and objects being filled
  std::vector<std::string> keys_;  // each open object's pending member name
  Value root_;
  bool done_ = false;
  std::string error_;
};

// Parses the whole of |text| into |out|. Returns false, with a message and
// byte offset in |error| when it is not null, on malformed input or nesting
// deeper than 200 levels; |out| is then left null.
inline bool parse(const std::string& text, Value* out, std::string* error) {
  Parser parser;
  return parser.run(text, out, error);
}
}  // namespace json
}  // namespace zul_test

#endif  // ZUL_TESTING_SUPPORT_JSON_H_
