// SPDX-License-Identifier: Apache-2.0
#include "support/log_capture.h"

#include <android/log.h>

#include <mutex>

namespace zul_test {
namespace {

// Collects the lines passed to liblog's logger hook in one list for the whole process: the hook is
// a plain function without an object to point to, so all LogCapture instances share the list, and
// the mutex guards it against threads logging at once.
std::mutex g_mutex;
std::vector<LogLine> g_lines;

void capture_logger(const struct __android_logger_data* data,
                    const char* message) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // A null tag or message becomes "", because std::string cannot be built from a null pointer.
  g_lines.push_back(
      {data->priority, data->tag ? data->tag : "", message ? message : ""});
}

}  // namespace

LogCapture::LogCapture() {
  clear();
  __android_log_set_logger(capture_logger);
}

LogCapture::~LogCapture() {
  __android_log_set_logger(__android_log_stderr_logger);
  clear();
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> out;
  for (const LogLine& l : lines()) out.push_back(l.text);
  return out;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}

}  // namespace zul_test
