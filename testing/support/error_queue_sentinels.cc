// SPDX-License-Identifier: Apache-2.0
#include "support/error_queue_sentinels.h"

#include <string>
#include <vector>

namespace zul_test {
namespace {

constexpr int kReasons[] = {0x7A, 0x7B};
constexpr char kFile[] = "caller.cc";
constexpr int kLine = 4242;

struct Entry {
  unsigned long code;
  std::string file;
  int line;
};

std::vector<Entry> drain() {
  std::vector<Entry> entries;
  const char* file = nullptr;
  int line = 0;
  while (const unsigned long code = ERR_get_error_line(&file, &line)) {
    entries.push_back({code, file != nullptr ? file : "", line});
  }
  return entries;
}

bool is_sentinel(const Entry& e, int reason) {
  return ERR_GET_LIB(e.code) == ERR_LIB_USER &&
         ERR_GET_REASON(e.code) == reason && e.file == kFile && e.line == kLine;
}

}  // namespace

void push_sentinels() {
  ERR_clear_error();
  for (int reason : kReasons) {
    ERR_put_error(ERR_LIB_USER, 0, reason, kFile, kLine);
  }
}

::testing::AssertionResult only_sentinels_left() {
  const std::vector<Entry> entries = drain();
  bool ok = entries.size() == 2;
  for (size_t i = 0; ok && i < 2; ++i)
    ok = is_sentinel(entries[i], kReasons[i]);
  if (ok) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "the queue held " << entries.size() << " entries:";
  for (const Entry& e : entries) {
    char text[256];
    ERR_error_string_n(e.code, text, sizeof(text));
    failure << "\n  " << text << " (" << e.file << ":" << e.line << ")";
  }
  return failure;
}

}  // namespace zul_test
