// SPDX-License-Identifier: Apache-2.0
// The calling thread's libcrypto error queue as a caller sees it: two
// sentinel entries pushed before a call, and a check that afterwards the
// queue holds exactly them, in order.

#ifndef ZUL_TESTING_SUPPORT_ERROR_QUEUE_SENTINELS_H_
#define ZUL_TESTING_SUPPORT_ERROR_QUEUE_SENTINELS_H_

#include <gtest/gtest.h>

// The libcrypto's headers as the library includes them (the error queue's
// classic calls included).
#include "common/backend.h"

namespace zul_test {

// Empties the queue and pushes the two sentinels.
void push_sentinels();

// Success when the queue holds exactly the two sentinels, oldest first;
// otherwise a failure naming what it held. Empties the queue either way.
::testing::AssertionResult only_sentinels_left();

}  // namespace zul_test

#endif  // ZUL_TESTING_SUPPORT_ERROR_QUEUE_SENTINELS_H_
