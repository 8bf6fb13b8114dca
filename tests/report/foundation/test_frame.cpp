/*
 * Pins VSO_ERR_FAILURE to the value 0x80000009 as a VSO_RESULT.
 */
#include "VsoResult.h"
#include <gtest/gtest.h>
TEST(Frame, Builds) { EXPECT_EQ(VSO_ERR_FAILURE, static_cast<VSO_RESULT>(0x80000009u)); }
