// SPDX-License-Identifier: Apache-2.0
// The calling thread's libcrypto error queue as a caller sees it: entries
// pushed before a call and read back after it, and the two sentinel entries
// most tests push, with a check that afterwards the queue holds exactly
// them, in order.

#ifndef ZUL_TESTING_SUPPORT_ERROR_QUEUE_SENTINELS_H_
#define ZUL_TESTING_SUPPORT_ERROR_QUEUE_SENTINELS_H_

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

// The libcrypto's headers as the library includes them (the error queue's
// classic calls included).
#include "common/backend.h"

namespace zul_test {

// One entry: library and reason code, the file and line it names, and its
// text, when it has one.
struct QueueEntry {
  int lib;
  int reason;
  std::string file;
  int line;
  bool has_text;
  std::string text;

  bool operator==(const QueueEntry& other) const;
};
std::ostream& operator<<(std::ostream& out, const QueueEntry& entry);

// Empties the queue and pushes |entries|, oldest first. The file names are
// kept for the life of the process (the queue keeps only the pointer).
void push_entries(const std::vector<QueueEntry>& entries);

// Empties the queue and returns what it held, oldest first.
std::vector<QueueEntry> drain_entries();

// Empties the queue and pushes the two sentinels; |with_texts| gives each a
// text.
void push_sentinels(bool with_texts = false);

// Success when the queue holds exactly the two sentinels, oldest first, with
// texts as pushed; otherwise a failure naming what it held. Empties the
// queue either way.
::testing::AssertionResult only_sentinels_left(bool with_texts = false);

}  // namespace zul_test

#endif  // ZUL_TESTING_SUPPORT_ERROR_QUEUE_SENTINELS_H_
