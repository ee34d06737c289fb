// SPDX-License-Identifier: Apache-2.0
// Captures every line the library writes to the Android log, through
// liblog's logger hook, for the lifetime of a LogCapture.

#ifndef ZUL_TESTING_SUPPORT_LOG_CAPTURE_H_
#define ZUL_TESTING_SUPPORT_LOG_CAPTURE_H_

#include <string>
#include <vector>

namespace zul_test {

struct LogLine {
  int priority;
  std::string tag;
  std::string text;
};

class LogCapture {
 public:
  LogCapture();   // starts capturing; earlier lines are dropped
  ~LogCapture();  // restores liblog's stderr logger
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // The texts alone, in order.
  std::vector<std::string> texts() const;
  void clear();
};

}  // namespace zul_test

#endif  // ZUL_TESTING_SUPPORT_LOG_CAPTURE_H_
