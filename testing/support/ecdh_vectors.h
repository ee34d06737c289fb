// SPDX-License-Identifier: Apache-2.0
// The fixed ECDH keys and records of tests/data/ecdh_records.txt: one
// "name hex" pair per line, '#' starting a comment line. Header only.

#ifndef ZUL_TESTING_SUPPORT_ECDH_VECTORS_H_
#define ZUL_TESTING_SUPPORT_ECDH_VECTORS_H_

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/bytes.h"

namespace ecdh_vectors {

using zul_test::Bytes;

// Reads every pair of the file at |path| into |out|. False when the file
// cannot be read or a line is malformed.
inline bool load_named_hex(const std::string& path,
                           std::map<std::string, Bytes>* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, text;
    if (!(fields >> name) || name[0] == '#') continue;
    if (!(fields >> text) || !zul_test::decode_hex(text, &(*out)[name])) {
      return false;
    }
  }
  return true;
}

// The stored keys and records by name; empty when the file cannot be read.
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

#endif  // ZUL_TESTING_SUPPORT_ECDH_VECTORS_H_
