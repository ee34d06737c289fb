// SPDX-License-Identifier: Apache-2.0
// The allocation-failure sweep: an operation (support/operations.h) run again
// and again with allocations refused through the allocation interposer, for
// k = 1, 2, ... until a run completes without reaching the k-th allocation.
// Each run must report the operation's failure with its records left as
// documented, or succeed with a correct result; it must leave no block
// behind and the caller's libcrypto error queue as it was.
//
// Only for executables linked with the interposer
// (support/allocation_interposer.cmake). Header only.

#ifndef ZUL_TESTING_SUPPORT_ALLOCATION_FAILURES_H_
#define ZUL_TESTING_SUPPORT_ALLOCATION_FAILURES_H_

#include <gtest/gtest.h>

#include <string>

#include "support/allocation_interposer.h"
#include "support/error_queue_sentinels.h"
#include "support/log_capture.h"
#include "support/operations.h"

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace zul_test {

struct SweepOptions {
  // Allocation points at the most; a run still reaching the k-th allocation
  // after as many is a failure.
  long limit = 200000;
  FailureMode mode = FailureMode::kOnlyTheKth;
  // Every point up to 64, then ever sparser ones (k doubles): for an
  // operation too long to fail at every point.
  bool sparse = false;
  // A run with a refused allocation must report failure: none of the
  // operation's allocations can be spared.
  bool every_refusal_fails = false;
  // At least one run must report failure.
  bool expect_refusals = false;
  // Each point is run once more over an empty queue, which must come back
  // empty: for operations that mark the queue only when it holds entries.
  bool empty_queue_too = false;
};

struct SweepResult {
  long points = 0;        // runs in which an allocation was refused
  long failed = 0;        // ... where the operation reported failure
  long tolerated = 0;     // ... where it still succeeded, correctly
  bool complete = false;  // a run with no refusal left ended the sweep
};

// Blocks that legitimately outlive a window, both reachable from
// libcrypto's global state and released at its cleanup: the per-thread error
// queue keeps the data buffers of the errors a failure raised, and the
// algorithm store caches the outcome of a fetch.
inline bool expected_survivor(const zul_alloc::Block& b) {
  return b.origin.find("crypto/err/") != std::string::npos ||
         b.origin.find("crypto/property/") != std::string::npos;
}

// Fails the test for each block of |tally| left behind that should not be.
inline void expect_no_leftovers(const zul_alloc::Tally& tally) {
  for (const zul_alloc::Block& b : tally.live) {
    if (expected_survivor(b)) continue;
    ADD_FAILURE() << "block of " << b.size << " bytes left behind (" << b.origin
                  << ")";
  }
}

inline void arm_for(FailureMode mode, long k) {
  if (mode == FailureMode::kOnlyTheKth) {
    zul_alloc::arm(k);
  } else {
    zul_alloc::arm_failing_from(k);
  }
}

inline SweepResult sweep_allocation_failures(const std::string& name,
                                             Operation& op,
                                             const SweepOptions& options = {}) {
  LogCapture log;
  SweepResult result;
  op.failure_mode = options.mode;
  // A first run settles libcrypto's one-time state (provider and algorithm
  // tables, per-thread state), which is not part of the operation.
  op.Prepare();
  push_sentinels();
  zul_alloc::arm(0);
  const bool warm_ok = op.Run();
  zul_alloc::disarm();
  EXPECT_TRUE(only_sentinels_left()) << name;
  EXPECT_TRUE(warm_ok) << name << ": fails without any allocation failure";
  if (!warm_ok) return result;
  op.CheckSuccess();

  for (long k = 1; k <= options.limit;
       k = options.sparse && k >= 64 ? k * 2 : k + 1) {
    SCOPED_TRACE(name + ", allocation " + std::to_string(k) +
                 (options.mode == FailureMode::kOnlyTheKth
                      ? " failing"
                      : " and every later one failing"));
    op.Prepare();
    log.clear();
    // The caller's error queue comes out as it went in, whatever failed.
    push_sentinels();
    arm_for(options.mode, k);
    const bool ok = op.Run();
    const zul_alloc::Tally tally = zul_alloc::disarm();
    EXPECT_TRUE(only_sentinels_left());
    expect_no_leftovers(tally);
    if (!tally.failed) {
      EXPECT_TRUE(ok) << "fails although no allocation failed";
      if (ok) op.CheckSuccess();
      result.complete = true;
      break;
    }
    ++result.points;
    if (ok) {
      ++result.tolerated;
      EXPECT_FALSE(options.every_refusal_fails)
          << "succeeds although an allocation was refused";
      op.CheckSuccess();
    } else {
      ++result.failed;
      op.failure_log = log.texts();
      op.CheckFailure();
    }
    if (options.empty_queue_too) {
      op.Prepare();
      ERR_clear_error();
      arm_for(options.mode, k);
      static_cast<void>(op.Run());
      expect_no_leftovers(zul_alloc::disarm());
      EXPECT_EQ(0u, ERR_peek_error()) << "an empty queue came back with "
                                         "entries";
      ERR_clear_error();
    }
    if (::testing::Test::HasFatalFailure()) return result;
  }
  if (options.expect_refusals) {
    EXPECT_GT(result.failed, 0) << name << ": no run reported failure";
  }
  EXPECT_TRUE(result.complete)
      << name << ": still allocating after " << options.limit << " points";
  if (__lsan_do_recoverable_leak_check != nullptr) {
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << name << " leaked";
  }
  return result;
}

}  // namespace zul_test

#endif  // ZUL_TESTING_SUPPORT_ALLOCATION_FAILURES_H_
