// SPDX-License-Identifier: Apache-2.0
#include "support/log_check.h"

#include <stdio.h>
#include <stdlib.h>

#include "support/fuzz_support.h"
#include "support/log_capture.h"

namespace zul_fuzz {
namespace {

// Brackets a call under test with log capture and counts calls and successes for a line printed at
// exit. checked_call() takes snapshots, clears the log, calls the function and lets log_end()
// judge the lines before it looks at the result and the input records. log_end() counts through
// count_call(), so a target uses one or the other per call.
unsigned long g_calls = 0;
unsigned long g_successes = 0;

// At exit nothing is left to report a failed write to; fuzz/run_fuzzer.sh
// shows a missing counts line as "no call counts".
void print_counts() {
  (void)fprintf(stderr, "zul-fuzz: %lu calls checked, %lu succeeded\n", g_calls,
                g_successes);
}

zul_test::LogCapture& capture() {
  // Never deleted, so no destructor runs at exit.
  static zul_test::LogCapture* c = new zul_test::LogCapture();
  return *c;
}

}  // namespace

void log_begin() { capture().clear(); }

void count_call(bool success) {
  // The old value is 0 only on the first call, so the exit handler is registered once.
  if (g_calls++ == 0) {
    ZUL_FUZZ_CHECK(atexit(print_counts) == 0, "cannot report the counts");
  }
  if (success) ++g_successes;
}

void log_end(bool success) {
  count_call(success);
  for (const zul_test::LogLine& l : capture().lines()) {
    ZUL_FUZZ_CHECK(l.priority == 4, "log line not at INFO");
    ZUL_FUZZ_CHECK(l.tag == "ZUL.CRYPTO", "log line under another tag");
  }
  ZUL_FUZZ_CHECK(!success || capture().lines().empty(),
                 "a successful call wrote a log line");
}

int checked_call(RecordFn fn, const Guarded<_key>& in, const Guarded<_key>& out,
                 const Guarded<_kek>& kek, const char* in_written,
                 const char* kek_written, Bytes* out_before) {
  // Taken before the call, as they are the only record of the earlier bytes.
  Bytes in_before = in.snapshot(), kek_before = kek.snapshot();
  *out_before = out.snapshot();
  log_begin();
  int r = fn(in.get(), out.get(), kek.get());
  log_end(r == 0);
  ZUL_FUZZ_CHECK(r == 0 || r == -1, "result neither 0 nor -1");
  ZUL_FUZZ_CHECK(same_record(in.bytes(), in_before), in_written);
  ZUL_FUZZ_CHECK(same_record(kek.bytes(), kek_before), kek_written);
  return r;
}

}  // namespace zul_fuzz
