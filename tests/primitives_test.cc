#include <gtest/gtest.h>

#include "zul_crypto.h"

TEST(Primitives, Placeholder) { SUCCEED(); }
