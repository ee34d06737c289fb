// SPDX-License-Identifier: Apache-2.0
// Log properties every fuzz target checks after each call: every line is
// INFO under "ZUL.CRYPTO", and a successful call writes none. And the call
// of a function that reads two records and writes a third, with the checks
// every such function keeps to.

#ifndef ZUL_FUZZ_LOG_CHECK_H_
#define ZUL_FUZZ_LOG_CHECK_H_

#include "support/fuzz_support.h"

namespace zul_fuzz {

// Starts capturing (once per process) and drops earlier lines.
void log_begin();
// Checks the lines written since log_begin(); |success| says whether the
// call under test reported success. The counts of checked and successful
// calls are printed to stderr at exit.
void log_end(bool success);
// Counts one checked call without the log checks (for targets that check
// their log lines themselves).
void count_call(bool success);

// A library function fn(in, out, kek) that reads |in| and |kek| and writes
// |out|.
using RecordFn = int (*)(_key* in, _key* out, _kek* kek);

// Calls |fn| between log_begin() and log_end() and checks that it returns 0
// or -1 and writes neither |in| nor |kek| (reported as |in_written| and
// |kek_written|). Stores |out| as it was before the call in |out_before|;
// returns the call's result.
int checked_call(RecordFn fn, const Guarded<_key>& in, const Guarded<_key>& out,
                 const Guarded<_kek>& kek, const char* in_written,
                 const char* kek_written, Bytes* out_before);

}  // namespace zul_fuzz

#endif  // ZUL_FUZZ_LOG_CHECK_H_
