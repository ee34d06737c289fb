// SPDX-License-Identifier: Apache-2.0
// Starting this test binary again, in a fresh process: under a
// cross-compiling emulator (qemu-user) the binary cannot be executed
// directly, so the emulator's command (ZUL_TEST_EMULATOR, words separated
// by blanks) comes first.

#ifndef ZUL_TESTING_SUPPORT_SELF_EXEC_H_
#define ZUL_TESTING_SUPPORT_SELF_EXEC_H_

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace zul_test {

// The argument vector that runs this test binary, followed by |args|.
inline std::vector<std::string> self_command(
    const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (const char* emulator = getenv("ZUL_TEST_EMULATOR")) {
    std::istringstream words(emulator);
    for (std::string w; words >> w;) argv.push_back(w);
  }
  char path[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  argv.push_back(n > 0 ? std::string(path, static_cast<size_t>(n))
                       : std::string("/proc/self/exe"));
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Pointers into |argv| for exec, null-terminated.
inline std::vector<char*> exec_args(std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (std::string& a : argv) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace zul_test

#endif  // ZUL_TESTING_SUPPORT_SELF_EXEC_H_
