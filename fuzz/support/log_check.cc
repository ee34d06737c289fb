#include "support/log_check.h"

#include "log_capture.h"
#include "support/fuzz_support.h"

namespace zul_fuzz {
namespace {

zul_test::LogCapture& capture() {
  static zul_test::LogCapture* c = new zul_test::LogCapture();
  return *c;
}

}  // namespace

void log_begin() { capture().clear(); }

void log_end(bool success) {
  for (const zul_test::LogLine& l : capture().lines()) {
    ZUL_FUZZ_CHECK(l.priority == 4, "log line not at INFO");
    ZUL_FUZZ_CHECK(l.tag == "ZUL.CRYPTO", "log line under another tag");
  }
  ZUL_FUZZ_CHECK(!success || capture().lines().empty(),
                 "a successful call wrote a log line");
}

}  // namespace zul_fuzz
