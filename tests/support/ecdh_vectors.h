// Readers for the ECDH tests: hex strings, a small JSON reader sufficient
// for Wycheproof files, the Wycheproof ECDH point test groups, and the
// "name hex" lines of the stored-record file. Header only.

#ifndef ZUL_TESTS_SUPPORT_ECDH_VECTORS_H_
#define ZUL_TESTS_SUPPORT_ECDH_VECTORS_H_

#include <stdlib.h>

#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace ecdh_vectors {

using Bytes = std::vector<unsigned char>;

// Decodes an even-length hex string; sets |ok| false on any other input.
inline Bytes from_hex(const std::string& hex, bool* ok = nullptr) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  bool good = hex.size() % 2 == 0;
  for (size_t i = 0; good && i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      good = false;
      break;
    }
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  if (ok != nullptr) *ok = good;
  if (!good) out.clear();
  return out;
}

inline std::string to_hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

// ---------------------------------------------------------------------------
// JSON: objects, arrays, strings (with simple escapes), numbers, literals.

struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Json> array;
  std::map<std::string, Json> object;

  // The member |key| of an object, or a null value.
  const Json& operator[](const std::string& key) const {
    static const Json kMissing;
    auto it = object.find(key);
    return it == object.end() ? kMissing : it->second;
  }
};

class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : s_(text) {}

  // Parses the whole text; false on malformed input.
  bool parse(Json* out) {
    if (!value(out)) return false;
    skip();
    return pos_ == s_.size();
  }

 private:
  void skip() {
    while (pos_ < s_.size() &&
           std::isspace(static_cast<unsigned char>(s_[pos_])))
      ++pos_;
  }
  bool literal(const char* word) {
    const std::string w(word);
    if (s_.compare(pos_, w.size(), w) != 0) return false;
    pos_ += w.size();
    return true;
  }
  bool str(std::string* out) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c == '\\') {
        if (pos_ >= s_.size()) return false;
        const char e = s_[pos_++];
        switch (e) {
          case 'n':
            c = '\n';
            break;
          case 't':
            c = '\t';
            break;
          case 'r':
            c = '\r';
            break;
          case 'b':
            c = '\b';
            break;
          case 'f':
            c = '\f';
            break;
          case 'u':
            // Only ASCII escapes occur in the files read here.
            if (pos_ + 4 > s_.size()) return false;
            c = static_cast<char>(
                strtol(s_.substr(pos_, 4).c_str(), nullptr, 16));
            pos_ += 4;
            break;
          default:
            c = e;
            break;
        }
      }
      *out += c;
    }
    if (pos_ >= s_.size()) return false;
    ++pos_;
    return true;
  }
  bool value(Json* out) {
    skip();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') {
      out->kind = Json::kObject;
      ++pos_;
      skip();
      if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
      for (;;) {
        skip();
        std::string key;
        if (!str(&key)) return false;
        skip();
        if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
        if (!value(&out->object[key])) return false;
        skip();
        if (pos_ >= s_.size()) return false;
        if (s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (s_[pos_] == '}') return ++pos_, true;
        return false;
      }
    }
    if (c == '[') {
      out->kind = Json::kArray;
      ++pos_;
      skip();
      if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
      for (;;) {
        out->array.emplace_back();
        if (!value(&out->array.back())) return false;
        skip();
        if (pos_ >= s_.size()) return false;
        if (s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (s_[pos_] == ']') return ++pos_, true;
        return false;
      }
    }
    if (c == '"') {
      out->kind = Json::kString;
      return str(&out->string);
    }
    if (literal("true")) {
      out->kind = Json::kBool;
      out->boolean = true;
      return true;
    }
    if (literal("false")) {
      out->kind = Json::kBool;
      return true;
    }
    if (literal("null")) {
      out->kind = Json::kNull;
      return true;
    }
    const char* begin = s_.c_str() + pos_;
    char* end = nullptr;
    out->number = strtod(begin, &end);
    if (end == begin) return false;
    out->kind = Json::kNumber;
    pos_ += static_cast<size_t>(end - begin);
    return true;
  }

  const std::string& s_;
  size_t pos_ = 0;
};

inline bool read_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// ---------------------------------------------------------------------------
// Wycheproof.

// The vector directory named by ZUL_TESTVECTORS, or "" when unset or empty.
inline std::string vector_dir() {
  const char* dir = getenv("ZUL_TESTVECTORS");
  return dir == nullptr ? std::string() : std::string(dir);
}

// One case of an ECDH test whose public key is an encoded point.
struct EcdhCase {
  int tc_id = 0;
  std::string comment;
  std::string result;  // "valid", "invalid" or "acceptable"
  std::vector<std::string> flags;
  Bytes pub;
  Bytes priv;
  Bytes shared;
};

// Reads every case of the secp256r1 groups in |path|. False when the file
// is missing or malformed.
inline bool load_ecdh_point_cases(const std::string& path,
                                  std::vector<EcdhCase>* cases) {
  std::string text;
  if (!read_file(path, &text)) return false;
  Json root;
  if (!JsonReader(text).parse(&root)) return false;
  for (const Json& group : root["testGroups"].array) {
    if (group["curve"].string != "secp256r1") continue;
    for (const Json& t : group["tests"].array) {
      EcdhCase c;
      bool ok_pub = false, ok_priv = false, ok_shared = false;
      c.tc_id = static_cast<int>(t["tcId"].number);
      c.comment = t["comment"].string;
      c.result = t["result"].string;
      for (const Json& f : t["flags"].array) c.flags.push_back(f.string);
      c.pub = from_hex(t["public"].string, &ok_pub);
      c.priv = from_hex(t["private"].string, &ok_priv);
      c.shared = from_hex(t["shared"].string, &ok_shared);
      if (!ok_pub || !ok_priv || !ok_shared) return false;
      cases->push_back(std::move(c));
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Stored records: one "name hex" pair per line; '#' starts a comment line.

inline bool load_named_hex(const std::string& path,
                           std::map<std::string, Bytes>* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string name, hex;
    if (!(ls >> name) || name[0] == '#') continue;
    if (!(ls >> hex)) return false;
    bool ok = false;
    (*out)[name] = from_hex(hex, &ok);
    if (!ok) return false;
  }
  return true;
}

// The fixed keys and records of tests/data/ecdh_records.txt; empty when the
// file cannot be read.
inline const std::map<std::string, Bytes>& stored_records() {
  static const std::map<std::string, Bytes> records = [] {
    std::map<std::string, Bytes> r;
    if (!load_named_hex(std::string(ZUL_TEST_DATA_DIR) + "/ecdh_records.txt",
                        &r)) {
      r.clear();
    }
    return r;
  }();
  return records;
}

// One stored value by name; empty when absent.
inline Bytes stored(const std::string& name) {
  auto it = stored_records().find(name);
  return it == stored_records().end() ? Bytes() : it->second;
}

}  // namespace ecdh_vectors

#endif  // ZUL_TESTS_SUPPORT_ECDH_VECTORS_H_
