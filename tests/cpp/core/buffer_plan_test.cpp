/*
 * Tests the buffer plan through check_tensor_buffers and element_bytes. Each refusal in
 * plan_refusals is decoded, checked, and must match its exact error. Descriptors that fit must
 * pass. Held buffer sizes, when given, replace the descriptor's rows. Element byte counts must
 * saturate rather than wrap.
 */
#include "core/descriptor/buffer_plan.h"

#include <gtest/gtest.h>

#include "buffer_plan_cases.h"
#include "descriptor_test_util.h"

namespace quilix {
namespace {

using namespace testing;

TEST(BufferPlanTest, EachRefusalNamesTheBufferAndWhatItLacks) {
  for (const PlanRefusal& c : plan_refusals()) {
    SCOPED_TRACE(c.what);
    // Decoding must succeed, so any refusal comes from check_tensor_buffers alone.
    const TensorDescriptor d = take(TensorDescriptor::decode(c.wire));
    const Status s = check_tensor_buffers(d);
    ASSERT_FALSE(s.ok());
    // The error must equal the table's exactly; the message is printed when it does not.
    EXPECT_EQ(s.error(), c.error) << s.error().message();
  }
}

TEST(BufferPlanTest, WhatNeedsNoMoreThanItHasPasses) {
  // A layout tagged 0xF4 must pass even though its single one-byte buffer is far short of 1000
  // float32 elements.
  Wire private_layout = sized(0x03, {1000}, {1});
  private_layout.layout_tag = 0xF4;
  private_layout.payload = u64_bytes(99);
  put_le(private_layout.payload, 0, 4);
  const struct {
    const char* what;
    Wire wire;
  } cases[] = {
      {"exactly full", sized(0x03, {2, 3}, {24})},
      // A zero extent leaves nothing to hold, however large the others are.
      {"zero extent beside 2^40", sized(0x03, {uint64_t{1} << 40, 0, uint64_t{1} << 40}, {0})},
      {"dynamic extent", sized(0x03, {DYNAMIC, 2}, {0})},
      {"packed bits", sized(0x20, {9}, {2})},
      {"csr with room to spare and a fourth buffer", sparse(0x07, 3, {4, 4}, {64, 64, 64, 0})},
      {"scales after the layout's buffers", with_per_channel(sparse(0x07, 3, {4, 4}, {12, 24, 40, 16}), 3)},
      {"private layout", private_layout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Status s = check_tensor_buffers(take(TensorDescriptor::decode(c.wire.build())));
    EXPECT_TRUE(s.ok()) << s.error().message();
  }
}

TEST(BufferPlanTest, HeldBuffersShorterThanTheirRowsAreJudgedByWhatIsHeld) {
  // A capsule's buffers carry their own sizes beside the descriptor's rows.
  const TensorDescriptor d = take(TensorDescriptor::decode(sparse(0x07, 3, {4, 4}, {12, 24, 40}).build()));
  // Only the third held size falls short of its row, 39 against 40, so the error reports 39 rather
  // than the row's 40.
  const uint64_t held[] = {12, 24, 39};
  const Status s = check_tensor_buffers(d, held);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), CoreError::LayoutBufferTooSmall(2, "row_ptr", 39, 6, 40));
  // Two held sizes count as two buffers, though the descriptor lists three.
  const uint64_t fewer[] = {12, 24};
  EXPECT_EQ(check_tensor_buffers(d, fewer).error(), CoreError::TooFewLayoutBuffers(6, 3, 2));
}

// With two-byte Float16, (2^63 - 1) elements need 2^64 - 2 bytes, while 2^63 elements would
// overflow and so clamp to 2^64 - 1. The 12-bit extension needs 36 bits for 3 elements, which
// rounds up to 5 bytes. Without its ExtensionType, the extension yields 0.
TEST(BufferPlanTest, ElementBytesSaturateInsteadOfWrapping) {
  const ExtensionType twelve = take(ExtensionType::create(12, 1, false, false, 0, 0, 0, 0, false, false));
  const struct {
    ElementType type;
    std::optional<ExtensionType> extension;
    uint64_t n;
    uint64_t bytes;
  } cases[] = {
      {ElementKind::Float16, std::nullopt, (uint64_t{1} << 63) - 1, ~uint64_t{0} - 1},
      {ElementKind::Float16, std::nullopt, uint64_t{1} << 63, ~uint64_t{0}},
      {ElementKind::Float6E2M3, std::nullopt, 5, 6},
      {ElementKind::Bool, std::nullopt, ~uint64_t{0}, uint64_t{1} << 61},
      {ElementType::extension(0xF2), twelve, 3, 5},
      {ElementType::extension(0xF2), twelve, ~uint64_t{0}, ~uint64_t{0}},
      {ElementType::extension(0xF2), std::nullopt, 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(element_bytes(c.type, c.extension, c.n), c.bytes);
  }
}

}  // namespace
}  // namespace quilix
