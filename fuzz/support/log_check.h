// Log properties every fuzz target checks after each call: every line is
// INFO under "ZUL.CRYPTO", and a successful call writes none.

#ifndef ZUL_FUZZ_LOG_CHECK_H_
#define ZUL_FUZZ_LOG_CHECK_H_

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

}  // namespace zul_fuzz

#endif  // ZUL_FUZZ_LOG_CHECK_H_
