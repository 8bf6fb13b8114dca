// Random bytes from the kernel.
#include <gtest/gtest.h>

#include "platform/random/Random.h"

#include <algorithm>
#include <vector>

namespace {

TEST(Random, FillsBuffersOfAnySize)
{
    EXPECT_TRUE(platform::RandomBytes(nullptr, 0));

    std::vector<unsigned char> a(64), b(64);
    ASSERT_TRUE(platform::RandomBytes(a.data(), a.size()));
    ASSERT_TRUE(platform::RandomBytes(b.data(), b.size()));
    EXPECT_NE(a, b);

    // Beyond what one getrandom call returns for large requests: the rest must be filled too.
    std::vector<unsigned char> big(40u << 20, 0);
    ASSERT_TRUE(platform::RandomBytes(big.data(), big.size()));
    size_t tailZeros = std::count(big.end() - 4096, big.end(), 0);
    EXPECT_LT(tailZeros, 256u);  // about 16 expected
}

} // namespace
