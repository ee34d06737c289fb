// SPDX-License-Identifier: Apache-2.0
// Stored test data under tests/data: blocks that start with "case NAME",
// then "key value" lines; '#' starts a comment line. Header only (the file
// names are relative to ZUL_TEST_DATA_DIR, which the test executables
// define).

#ifndef ZUL_TESTING_SUPPORT_DATA_CASES_H_
#define ZUL_TESTING_SUPPORT_DATA_CASES_H_

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace zul_test {

using DataCase = std::map<std::string, std::string>;

inline std::vector<DataCase> read_data_cases(const std::string& file) {
  std::vector<DataCase> cases;
  std::ifstream in(std::string(ZUL_TEST_DATA_DIR) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const std::string key = line.substr(0, sp);
    const std::string value = line.substr(sp + 1);
    if (key == "case") cases.emplace_back();
    if (cases.empty()) continue;
    cases.back()[key] = value;
  }
  return cases;
}

}  // namespace zul_test

#endif  // ZUL_TESTING_SUPPORT_DATA_CASES_H_
