// The items the readers and writers share: the composite checks both
// writers run, and trees nested far deeper than any stack released without
// recursion.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../core/descriptor_test_util.h"
#include "io/item.h"
#include "io/runtime.h"
#include "io_test_util.h"

namespace quilix::io {
namespace {

using quilix::testing::cpu_buffer;
using quilix::testing::Parts;
using test_support::must;

// A group head of one member.
TensorDescriptor group_head() {
  Parts p;
  p.shape = {4};
  p.layout = CompositeLayout{CompositionRule::group(), 1};
  p.buffers = {};
  return must(p.assemble());
}

TensorDescriptor leaf() {
  Parts p;
  p.shape = {1};
  p.buffers = {cpu_buffer(4)};
  return must(p.assemble());
}

// A million levels take far more stack than a thread has if each one is
// released from inside the one above.
constexpr size_t kDeep = 1'000'000;

TEST(ValidateCompositeTreeTest, NestingIsBoundedByTheReadersDepth) {
  const TensorDescriptor head = group_head(), tensor = leaf();
  const uint8_t bytes[4] = {};
  struct Case {
    size_t levels;  // nested heads, the outermost included
    bool accepted;
  };
  for (const Case c : {Case{1, true}, Case{64, true}, Case{65, false}, Case{kDeep, false}}) {
    SCOPED_TRACE(c.levels);
    std::vector<WriteItem> members{WriteItem::tensor(tensor, {bytes})};
    for (size_t i = 1; i < c.levels; ++i) {
      WriteItem inner = WriteItem::composite(head, std::move(members));
      members.clear();
      members.push_back(std::move(inner));
    }
    auto r = validate_composite_tree(head, members);
    if (c.accepted) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), ContainerError::CompositeTooDeep(kMaxCompositeDepth));
    }
  }
}

// After the composite rules, a write's check encodes every entry below the
// head, which at millions of members takes seconds: it asks the poll of the
// running wait as it goes, and a stop is the composite check's own. The
// wait began long enough ago that the first ask is not paced away, and the
// rules ask nothing of a group this small, so the ask is the entries' own.
TEST(CheckCompositeWriteTest, AStopEndsTheEntryCheck) {
  Parts p;
  p.shape = {4};
  p.layout = CompositeLayout{CompositionRule::group(), 3};
  p.buffers = {};
  const TensorDescriptor head = must(p.assemble()), tensor = leaf();
  const uint8_t bytes[4] = {};
  const std::vector<WriteItem> members(3, WriteItem::tensor(tensor, {bytes}));
  const Runtime runtime = Runtime::build(1);
  int asks = 0;
  auto stopped = runtime.block_on(
      [&] {
        std::this_thread::sleep_for(Runtime::kWaitSlice * 2);
        return check_composite_write({}, head, members, WriteRules{});
      },
      [&] { return ++asks, true; });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), ContainerError::Format(CoreError::CompositeCheckInterrupted()));
  EXPECT_EQ(asks, 1);
  auto checked = check_composite_write({}, head, members, WriteRules{});
  ASSERT_TRUE(checked.ok()) << checked.error().message();
  EXPECT_EQ(checked->size(), 4u);
}

TEST(ContainerItemTest, DeepTreeIsReleasedWithoutRecursing) {
  const TensorDescriptor head = group_head();
  ContainerItem item = ContainerItem::tensor("leaf", leaf(), {});
  for (size_t i = 0; i < kDeep; ++i) {
    std::vector<ContainerItem> members;
    members.push_back(std::move(item));
    item = ContainerItem::composite({}, head, std::move(members));
  }
  // Replacing the tree releases the old one; so does going out of scope.
  item = ContainerItem::tensor("leaf", leaf(), {});
  EXPECT_FALSE(item.is_composite());
}

}  // namespace
}  // namespace quilix::io
