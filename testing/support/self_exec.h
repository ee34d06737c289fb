// SPDX-License-Identifier: Apache-2.0
// Starting this test binary again, in a fresh process: under a
// cross-compiling emulator (qemu-user) the binary cannot be executed
// directly, so the emulator's command (ZUL_TEST_EMULATOR, words separated
// by blanks) comes first.

#ifndef ZUL_TESTING_SUPPORT_SELF_EXEC_H_
#define ZUL_TESTING_SUPPORT_SELF_EXEC_H_

#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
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

// Runs this test binary again with only the tests |filter| selects and
// |env| ("NAME=value") added to this process's environment, and waits for
// it. Returns its exit status, 128 + N when signal N ended it, or -1 when it
// could not be started.
inline int run_self(const std::string& filter, const std::string& env) {
  std::vector<std::string> command = self_command({"--gtest_filter=" + filter});
  std::vector<char*> argv = exec_args(command);
  std::vector<std::string> env_strings = {env};
  for (char** e = environ; *e != nullptr; ++e) env_strings.push_back(*e);
  std::vector<char*> envp = exec_args(env_strings);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) !=
      0) {
    return -1;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zul_test

#endif  // ZUL_TESTING_SUPPORT_SELF_EXEC_H_
