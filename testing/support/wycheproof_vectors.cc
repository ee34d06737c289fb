// SPDX-License-Identifier: Apache-2.0
#include "support/wycheproof_vectors.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

namespace zul_test {
namespace wycheproof {

namespace {

// The member |name| of the object |v|, or null when |v| is no object or
// has no such member.
const Json* member(const Json& v, const char* name) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

// The array member |name| of |v|, or an empty array.
const Json& array_member(const Json& v, const char* name) {
  static const Json kEmpty = Json::array();
  const Json* m = member(v, name);
  return m != nullptr && m->is_array() ? *m : kEmpty;
}

}  // namespace

Load load(const std::string& file_name, Json* root, std::string* message) {
  const char* dir = getenv("ZUL_TESTVECTORS");
  if (dir == nullptr || *dir == '\0') {
    *message = "ZUL_TESTVECTORS is not set: published vectors (" + file_name +
               ") not run";
    return Load::kUnavailable;
  }
  const std::string path = std::string(dir) + "/" + file_name;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *message = path + " does not exist: published vectors not run";
    return Load::kUnavailable;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *message = "cannot read " + path;
    return Load::kMalformed;
  }
  try {
    *root = Json::parse(in);
  } catch (const Json::exception& e) {
    *message = path + ": " + e.what();
    return Load::kMalformed;
  }
  const Json* groups = member(*root, "testGroups");
  if (groups == nullptr || !groups->is_array()) {
    *message = path + ": no testGroups array";
    return Load::kMalformed;
  }
  return Load::kLoaded;
}

size_t for_each_test(
    const Json& root,
    const std::function<void(const Json& group, const Json& test)>& fn) {
  size_t visited = 0;
  for (const Json& group : array_member(root, "testGroups")) {
    for (const Json& test : array_member(group, "tests")) {
      const Json* id = member(test, "tcId");
      const Json* comment = member(test, "comment");
      SCOPED_TRACE("tcId " + (id != nullptr ? id->dump() : std::string()) +
                   ": " +
                   (comment != nullptr && comment->is_string()
                        ? comment->get<std::string>()
                        : std::string()));
      fn(group, test);
      ++visited;
    }
  }
  return visited;
}

Expect expected(const Json& test) {
  const Json* m = member(test, "result");
  const std::string r =
      m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
  if (r == "valid") return Expect::kValid;
  if (r == "invalid") return Expect::kInvalid;
  if (r == "acceptable") return Expect::kAcceptable;
  ADD_FAILURE() << "unknown result \"" << r << "\"";
  return Expect::kUnknown;
}

Bytes hex_member(const Json& v, const char* name) {
  const Json* m = member(v, name);
  Bytes out;
  if (m == nullptr || !m->is_string() ||
      !decode_hex(m->get<std::string>(), &out)) {
    ADD_FAILURE() << "member \"" << name << "\" is not a hex string";
  }
  return out;
}

int64_t int_member(const Json& v, const char* name) {
  const Json* m = member(v, name);
  if (m == nullptr || !m->is_number_integer() ||
      (m->is_number_unsigned() &&
       m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
    ADD_FAILURE() << "member \"" << name << "\" is not an integer";
    return -1;
  }
  return m->get<int64_t>();
}

std::string string_member(const Json& v, const char* name) {
  const Json* m = member(v, name);
  if (m == nullptr || !m->is_string()) {
    ADD_FAILURE() << "member \"" << name << "\" is not a string";
    return "";
  }
  return m->get<std::string>();
}

bool has_flag(const Json& test, const std::string& flag) {
  for (const Json& f : array_member(test, "flags")) {
    if (f.is_string() && f.get<std::string>() == flag) return true;
  }
  return false;
}

}  // namespace wycheproof
}  // namespace zul_test
