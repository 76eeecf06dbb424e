// The blocks readers fill and tensors take over: aligned and rounded on the
// heap and mapped alike, grown without losing bytes, and handed over once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/aligned_block.h"

namespace quilix {
namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 2654435761u >> 13) ^ seed;
  return v;
}

TEST(AlignedBlockTest, SizesAcrossTheMappingThresholdAreAlignedAndRounded) {
  for (uint64_t size : {uint64_t{1}, uint64_t{64}, uint64_t{100}, AlignedBlock::kMapThreshold - 1,
                        AlignedBlock::kMapThreshold, uint64_t{5} << 20}) {
    SCOPED_TRACE(size);
    auto block = AlignedBlock::allocate(size);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block->data()) % 64, 0u);
    EXPECT_EQ(block->size(), size);
    EXPECT_EQ(block->capacity(), (size + 63) / 64 * 64);
    // The whole capacity is ours to write.
    std::memset(block->data(), 0xA5, block->capacity());
  }
}

TEST(AlignedBlockTest, EmptyAndUnrepresentableSizes) {
  auto empty = AlignedBlock::allocate(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->data(), nullptr);
  EXPECT_EQ(empty->capacity(), 0u);
  EXPECT_FALSE(AlignedBlock::allocate(~uint64_t{0}).has_value());
}

TEST(AlignedBlockTest, MovingAndReleasingHandOverOwnershipOnce) {
  for (uint64_t size : {uint64_t{100}, uint64_t{3} << 20}) {
    auto bytes = pattern(static_cast<size_t>(size));
    auto block = AlignedBlock::copy_of(bytes);
    ASSERT_TRUE(block.has_value());
    AlignedBlock moved = std::move(*block);
    EXPECT_EQ(block->data(), nullptr);
    EXPECT_EQ(block->size(), 0u);
    ASSERT_EQ(std::memcmp(moved.data(), bytes.data(), bytes.size()), 0);

    AlignedBlock::Released r = moved.release();
    EXPECT_EQ(moved.data(), nullptr);
    EXPECT_EQ(r.size, size);
    EXPECT_EQ(r.capacity, (size + 63) / 64 * 64);
    EXPECT_EQ(std::memcmp(r.data, bytes.data(), bytes.size()), 0);
    r.free(r.data, r.capacity);  // the sanitizers catch a mismatched free
  }
}

// Growing keeps what the block holds and leaves storage that its own free
// releases, from the heap and mapped sizes alike and across the boundary.
TEST(AlignedBlockTest, GrowingKeepsTheBytesAndTheRules) {
  const uint64_t big = AlignedBlock::kMapThreshold;
  const std::pair<uint64_t, uint64_t> steps[] = {
      {0, 100}, {100, 120}, {100, 4000}, {4000, big + 1}, {big, 2 * big}, {big + 1, 5 * big + 3}};
  for (auto [from, to] : steps) {
    SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
    const auto bytes = pattern(static_cast<size_t>(from), 7);
    auto block = AlignedBlock::copy_of(bytes);
    ASSERT_TRUE(block.has_value());
    ASSERT_TRUE(block->grow(to));
    EXPECT_EQ(block->size(), to);
    EXPECT_EQ(block->capacity(), (to + 63) / 64 * 64);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block->data()) % 64, 0u);
    if (from > 0) {
      EXPECT_EQ(std::memcmp(block->data(), bytes.data(), bytes.size()), 0);
    }
    std::memset(block->data() + from, 0xA5, block->capacity() - from);
    AlignedBlock::Released r = block->release();
    r.free(r.data, r.capacity);  // the sanitizers catch a mismatched free
  }
  auto block = AlignedBlock::allocate(100);
  EXPECT_FALSE(block->grow(50));
  EXPECT_FALSE(block->grow(~uint64_t{0}));
  EXPECT_EQ(block->size(), 100u);
}

}  // namespace
}  // namespace quilix
