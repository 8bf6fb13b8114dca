// Linked into every test program that CTest runs in shards (GTEST_TOTAL_SHARDS and
// GTEST_SHARD_INDEX, see vso_add_tests). Some cases run in a child, this program
// again with --gtest_filter for that one case; a child that inherited the shard's
// variables would shard its filter of one and, in any shard but the first, pass
// without running the case. The framework has picked this shard's cases before it
// sets up the environments, so from then on the variables have done their work.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class UnshardedChildren : public ::testing::Environment {
public:
    void SetUp() override
    {
        ::unsetenv("GTEST_TOTAL_SHARDS");
        ::unsetenv("GTEST_SHARD_INDEX");
    }
};

[[maybe_unused]] ::testing::Environment* const kUnshardedChildren =
    ::testing::AddGlobalTestEnvironment(new UnshardedChildren);

} // namespace
