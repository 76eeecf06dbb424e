#include "core/invariant.h"

#include <gtest/gtest.h>

namespace quilix {
namespace {

TEST(Invariant, FalseConditionPassesThrough) {
  int evaluated = 0;
  EXPECT_FALSE(QLX_NEVER(++evaluated == 0));
  EXPECT_EQ(evaluated, 1);
}

#ifdef NDEBUG
// A release build keeps the defence the condition guards.
TEST(Invariant, ReleaseKeepsTheRefusal) { EXPECT_TRUE(QLX_NEVER(1 + 1 == 2)); }
#else
TEST(InvariantDeathTest, DebugStopsAtABrokenInvariant) {
  EXPECT_DEATH((void)QLX_NEVER(1 + 1 == 2), "invariant broken: QLX_NEVER\\(1 \\+ 1 == 2\\)");
}
#endif

}  // namespace
}  // namespace quilix
