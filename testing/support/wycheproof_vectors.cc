// SPDX-License-Identifier: Apache-2.0
#include "support/wycheproof_vectors.h"

#include <stdlib.h>
#include <sys/stat.h>

namespace zul_test {
namespace wycheproof {

// Turns a vector file into a JSON tree and reads test cases out of it. A test first calls load,
// then passes the filled root to for_each_test, whose callback uses the remaining helpers on the
// group or test it is handed. Those helpers record bad data as non-fatal gtest failures and still
// return a value, so the callback keeps running after one.
Load load(const std::string& file_name, json::Value* root,
          std::string* message) {
  const char* dir = getenv("ZUL_TESTVECTORS");
  if (dir == nullptr || *dir == '\0') {
    *message = "ZUL_TESTVECTORS is not set: published vectors (" + file_name +
               ") not run";
    return Load::kUnavailable;
  }
  const std::string path = std::string(dir) + "/" + file_name;
  struct stat st;
  // Checked before parsing so that an absent file leads to a skip, while one that exists but does
  // not parse is a failure. Any stat error counts as absent.
  if (stat(path.c_str(), &st) != 0) {
    *message = path + " does not exist: published vectors not run";
    return Load::kUnavailable;
  }
  std::string error;
  if (!json::parse_file(path, root, &error)) {
    *message = error;
    return Load::kMalformed;
  }
  if (!(*root)["testGroups"].is_array()) {
    *message = path + ": no testGroups array";
    return Load::kMalformed;
  }
  return Load::kLoaded;
}

size_t for_each_test(const json::Value& root,
                     const std::function<void(const json::Value& group,
                                              const json::Value& test)>& fn) {
  size_t visited = 0;
  for (const json::Value& group : root["testGroups"].items()) {
    for (const json::Value& test : group["tests"].items()) {
      const json::Value& id = test["tcId"];
      // Lives until the end of this iteration, so failures raised inside fn, including those from
      // the helpers below, carry the test's id.
      SCOPED_TRACE("tcId " + id.number_text() + ": " +
                   test["comment"].as_string());
      fn(group, test);
      // Counts calls, not passes: a fatal assertion in fn returns from fn alone and the walk goes
      // on.
      ++visited;
    }
  }
  return visited;
}

Expect expected(const json::Value& test) {
  const std::string& r = test["result"].as_string();
  if (r == "valid") return Expect::kValid;
  if (r == "invalid") return Expect::kInvalid;
  if (r == "acceptable") return Expect::kAcceptable;
  ADD_FAILURE() << "unknown result \"" << r << "\"";
  return Expect::kUnknown;
}

Bytes hex_member(const json::Value& v, const char* name) {
  const json::Value* m = v.find(name);
  Bytes out;
  // The order matters: the null check must precede both uses of m.
  if (m == nullptr || !m->is_string() || !decode_hex(m->as_string(), &out)) {
    ADD_FAILURE() << "member \"" << name << "\" is not a hex string";
  }
  return out;
}

int64_t int_member(const json::Value& v, const char* name) {
  int64_t out = -1;
  const json::Value* m = v.find(name);
  if (m == nullptr || !m->as_int(&out)) {
    ADD_FAILURE() << "member \"" << name << "\" is not an integer";
    // A genuine -1 looks the same to the caller; only the recorded failure tells them apart.
    return -1;
  }
  return out;
}

bool has_flag(const json::Value& test, const std::string& flag) {
  for (const json::Value& f : test["flags"].items()) {
    // Exact, case-sensitive match; an unlisted flag records no failure.
    if (f.as_string() == flag) return true;
  }
  return false;
}

}  // namespace wycheproof
}  // namespace zul_test
