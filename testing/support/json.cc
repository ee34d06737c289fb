// SPDX-License-Identifier: Apache-2.0
#include "support/json.h"

#include <errno.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace zul_test {
namespace json {
namespace {

// Turns JSON text into a tree of Value nodes and answers typed queries on it. parse_file() loads a
// file and hands its text to parse(), which runs one Parser over it. parse_value() picks a method
// by the next byte, and parse_object() and parse_array() come back to it one level deeper for each
// child. The methods share pos_, the offset of the next unread byte, and fill the node they are
// given in place. The accessors that return references fall back to shared empty objects when the
// type differs.
constexpr int kMaxDepth = 200;

// Allocated once and never freed, so the reference handed out stays valid even while other static
// objects are destroyed at exit.
const std::string& empty_string() {
  static const std::string* s = new std::string();
  return *s;
}

const Value& null_value() {
  static const Value* v = new Value();
  return *v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks the shortest form that holds |cp|: a lead byte carrying the length and top bits, then six
// bits per byte. For example 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Recursive-descent parser over one text; every method returns false at the
// first error, with the message in error_.
class Parser {
 public:
  // Keeps a reference, not a copy, so |text| must outlive the parser.
  explicit Parser(const std::string& text) : text_(text) {}

  bool parse_document(Value* out) {
    skip_space();
    if (!parse_value(out, 0)) return false;
    skip_space();
    // Without this check a valid prefix would be enough, and "1 2" would parse as 1.
    if (pos_ != text_.size()) return fail("trailing characters");
    return true;
  }

  std::string error() const {
    return error_ + " at offset " + std::to_string(pos_);
  }

 private:
  bool fail(const char* message) {
    error_ = message;
    return false;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // The '\0' returned at the end matches no character the grammar looks for, so truncated input
  // falls into the ordinary error branches.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  // Steps over |c| when it comes next.
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  void skip_space() {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                         text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool consume_word(const char* word) {
    const std::string w(word);
    // compare() clamps the length to what is left, so a cut-off "tru" compares unequal instead of
    // being read past the end.
    if (text_.compare(pos_, w.size(), w) != 0) return fail("unknown literal");
    pos_ += w.size();
    return true;
  }

  bool parse_value(Value* out, int depth) {
    // Bounds the recursion, and with it the stack used. The outermost value has depth 0, so one at
    // depth 200 is still read and one at 201 is refused.
    if (depth > kMaxDepth) return fail("nesting too deep");
    switch (peek()) {
      case '{':
        return parse_object(out, depth);
      case '[':
        return parse_array(out, depth);
      case '"':
        out->type_ = Value::Type::kString;
        return parse_string(&out->text_);
      case 't':
        out->type_ = Value::Type::kBool;
        out->bool_ = true;
        return consume_word("true");
      case 'f':
        out->type_ = Value::Type::kBool;
        out->bool_ = false;
        return consume_word("false");
      case 'n':
        out->type_ = Value::Type::kNull;
        return consume_word("null");
      default:
        return parse_number(out);
    }
  }

  // The elements of an object or array, from its opening bracket to |close|,
  // each read by |element|; |expected| is the error where neither a comma
  // nor |close| follows one.
  template <typename Element>
  bool parse_elements(char close, const char* expected, Element element) {
    ++pos_;  // the opening bracket
    skip_space();
    // The closing bracket is accepted without an element only here. After a comma the loop goes
    // straight to element(), so "[1,]" fails.
    if (take(close)) return true;
    for (;;) {
      skip_space();
      if (!element()) return false;
      skip_space();
      if (take(',')) continue;
      if (take(close)) return true;
      return fail(expected);
    }
  }

  bool parse_object(Value* out, int depth) {
    out->type_ = Value::Type::kObject;
    return parse_elements('}', "expected ',' or '}'", [&] {
      if (peek() != '"') return fail("expected a member name");
      std::string key;
      if (!parse_string(&key)) return false;
      skip_space();
      if (!take(':')) return fail("expected ':'");
      skip_space();
      // The member is added first and its value parsed in place. The reference from back() holds
      // because parsing the child grows only the child's own vectors. Repeated names are all kept,
      // in order.
      out->members_.emplace_back(std::move(key), Value());
      return parse_value(&out->members_.back().second, depth + 1);
    });
  }

  bool parse_array(Value* out, int depth) {
    out->type_ = Value::Type::kArray;
    return parse_elements(']', "expected ',' or ']'", [&] {
      out->items_.emplace_back();
      return parse_value(&out->items_.back(), depth + 1);
    });
  }

  bool parse_hex4(uint32_t* out) {
    // pos_ is never past the end here, since the callers have just matched the 'u' before it, so
    // the unsigned subtraction cannot wrap.
    if (text_.size() - pos_ < 4) return fail("short \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(text_[pos_ + i]);
      if (d < 0) return fail("bad \\u escape");
      v = (v << 4) | static_cast<uint32_t>(d);
    }
    pos_ += 4;
    *out = v;
    return true;
  }

  bool parse_escape(std::string* out) {
    const char c = peek();
    ++pos_;
    // The escapes of one character, and what each stands for.
    static const struct {
      char escape;
      char value;
    } kSingle[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
                   {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'}};
    for (const auto& e : kSingle) {
      if (c == e.escape) {
        out->push_back(e.value);
        return true;
      }
    }
    if (c != 'u') return fail("bad escape");
    uint32_t cp = 0;
    if (!parse_hex4(&cp)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate must be followed by an escaped low surrogate.
      uint32_t low = 0;
      if (text_.compare(pos_, 2, "\\u") != 0) return fail("lone surrogate");
      pos_ += 2;
      if (!parse_hex4(&low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate");
      // Each surrogate carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return fail("lone surrogate");
    }
    append_utf8(cp, out);
    return true;
  }

  bool parse_string(std::string* out) {
    ++pos_;  // opening quote
    for (;;) {
      if (at_end()) return fail("unterminated string");
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      // char may be signed; without the cast, bytes from 0x80 up would compare as negative and
      // non-ASCII text would be refused.
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail("control character in string");
      }
      ++pos_;
      if (c != '\\') {
        out->push_back(c);
      } else if (!parse_escape(out)) {
        return false;
      }
    }
  }

  bool parse_number(Value* out) {
    const size_t start = pos_;
    if (peek() == '-') ++pos_;
    // A leading zero stands alone: "012" stops after the 0, and the caller then fails on the "12"
    // left over.
    if (peek() == '0') {
      ++pos_;
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++pos_;
    } else {
      return fail("unexpected character");
    }
    if (peek() == '.') {
      ++pos_;
      if (!is_digit(peek())) return fail("bad fraction");
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(peek())) return fail("bad exponent");
      while (is_digit(peek())) ++pos_;
    }
    out->type_ = Value::Type::kNumber;
    // Kept as written, so no precision is lost; as_int() converts on demand.
    out->text_ = text_.substr(start, pos_ - start);
    return true;
  }

  const std::string& text_;
  size_t pos_ = 0;
  std::string error_;
};

const std::string& Value::number_text() const {
  return type_ == Type::kNumber ? text_ : empty_string();
}

bool Value::as_int(int64_t* out) const {
  // Decided by spelling, not by value: "1e3" and "1.0" return false.
  if (type_ != Type::kNumber ||
      text_.find_first_of(".eE") != std::string::npos) {
    return false;
  }
  // strtoll() reports overflow through errno but never clears it, so a stale error would reject a
  // good number. 9223372036854775808 sets ERANGE and returns false, leaving |out| untouched.
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(text_.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  *out = static_cast<int64_t>(v);
  return true;
}

const std::string& Value::as_string() const {
  return type_ == Type::kString ? text_ : empty_string();
}

const std::vector<Value>& Value::items() const {
  static const std::vector<Value>* empty = new std::vector<Value>();
  return type_ == Type::kArray ? items_ : *empty;
}

const std::vector<std::pair<std::string, Value>>& Value::members() const {
  static const auto* empty = new std::vector<std::pair<std::string, Value>>();
  return type_ == Type::kObject ? members_ : *empty;
}

const Value* Value::find(const std::string& key) const {
  for (const auto& m : members()) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

// Lookups can be chained: a missing name yields the shared null value, whose own lookups yield it
// again.
const Value& Value::operator[](const std::string& key) const {
  const Value* v = find(key);
  return v != nullptr ? *v : null_value();
}

bool parse(const std::string& text, Value* out, std::string* error) {
  Parser parser(text);
  // Parsed into a local, so the caller never sees a half-built tree.
  Value v;
  if (!parser.parse_document(&v)) {
    if (error != nullptr) *error = parser.error();
    *out = Value();
    return false;
  }
  *out = std::move(v);
  return true;
}

bool parse_file(const std::string& path, Value* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = "cannot open " + path;
    *out = Value();
    return false;
  }
  std::ostringstream buf;
  // An empty file inserts nothing, which sets failbit on |buf| but not badbit on |in|; parse()
  // then gets "" and refuses it at offset 0.
  buf << in.rdbuf();
  if (in.bad()) {
    if (error != nullptr) *error = "cannot read " + path;
    *out = Value();
    return false;
  }
  std::string message;
  if (!parse(buf.str(), out, &message)) {
    if (error != nullptr) *error = path + ": " + message;
    return false;
  }
  return true;
}

}  // namespace json
}  // namespace zul_test
