// SPDX-License-Identifier: Apache-2.0
#include "support/error_queue_sentinels.h"

#include <errno.h>

#include <deque>
#include <mutex>

namespace zul_test {
namespace {

// The two reasons differ, so a swapped order shows up when the drained entries are compared.
constexpr int kReasons[] = {0x7A, 0x7B};
constexpr char kFile[] = "caller.cc";
constexpr int kLine = 4242;

// A file name that stays valid as long as the process: the queue keeps the
// pointer it was given.
const char* lasting(const std::string& file) {
  static std::mutex mutex;
  // A deque's push_back leaves existing elements where they are, so pointers handed out earlier
  // stay valid; a vector could move its strings when it grows. The mutex is needed because all
  // threads share this list.
  static std::deque<std::string> names;
  const std::lock_guard<std::mutex> lock(mutex);
  // Reusing an equal name keeps the list as short as the number of distinct names, however often
  // entries are pushed.
  for (const std::string& name : names) {
    if (name == file) return name.c_str();
  }
  names.push_back(file);
  return names.back().c_str();
}

std::vector<QueueEntry> sentinels(bool with_texts) {
  std::vector<QueueEntry> entries;
  for (int reason : kReasons) {
    // With texts, reason 0x7A carries "sentinel 122"; std::to_string writes it in decimal.
    entries.push_back({ERR_LIB_USER, reason, kFile, kLine, with_texts,
                       with_texts ? "sentinel " + std::to_string(reason) : ""});
  }
  return entries;
}

}  // namespace

bool QueueEntry::operator==(const QueueEntry& other) const {
  return lib == other.lib && reason == other.reason && file == other.file &&
         line == other.line && has_text == other.has_text && text == other.text;
}

std::ostream& operator<<(std::ostream& out, const QueueEntry& entry) {
  out << "lib " << entry.lib << " reason " << entry.reason << " (" << entry.file
      << ":" << entry.line << ")";
  if (entry.has_text) out << " text '" << entry.text << "'";
  return out;
}

void push_entries(const std::vector<QueueEntry>& entries) {
  ERR_clear_error();
  for (const QueueEntry& e : entries) {
    // BoringSSL takes errno as the reason of a system entry of reason 0.
    errno = 0;
    // The entry's own file string may die with the caller's vector, hence the lasting copy. The
    // text must follow directly, since ERR_add_error_data attaches to the newest entry.
    ERR_put_error(e.lib, 0, e.reason, lasting(e.file), e.line);
    if (e.has_text) ERR_add_error_data(1, e.text.c_str());
  }
}

std::vector<QueueEntry> drain_entries() {
  std::vector<QueueEntry> entries;
  const char* file = nullptr;
  int line = 0;
  const char* data = nullptr;
  int flags = 0;
  // Each call removes the oldest entry, and 0 means the queue is empty.
  while (const unsigned long code =
             ERR_get_error_line_data(&file, &line, &data, &flags)) {
    // The flag, not the pointer alone, tells whether the entry has a text. File and text are
    // copied into strings here, so the result does not depend on the queue's storage.
    const bool has_text = (flags & ERR_TXT_STRING) != 0 && data != nullptr;
    entries.push_back({ERR_GET_LIB(code), ERR_GET_REASON(code),
                       file != nullptr ? file : "", line, has_text,
                       has_text ? data : ""});
  }
  return entries;
}

void push_sentinels(bool with_texts) { push_entries(sentinels(with_texts)); }

::testing::AssertionResult only_sentinels_left(bool with_texts) {
  const std::vector<QueueEntry> entries = drain_entries();
  // Vector equality covers count, order and every field, so a missing, extra or altered entry
  // fails. |with_texts| must match the value given to push_sentinels.
  if (entries == sentinels(with_texts)) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "the queue held " << entries.size() << " entries:";
  for (const QueueEntry& e : entries) failure << "\n  " << e;
  return failure;
}

}  // namespace zul_test
