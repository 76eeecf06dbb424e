/*
 * Tests the shape arithmetic: saturating add and multiply, four ways of taking a shape's element
 * count, and dense stride computation. The count functions differ in three ways: whether a zero
 * extent anywhere wins over an overflow, whether overflow clamps or is refused, and whether a
 * DYNAMIC extent is allowed. Dense strides must fit in int64_t, and so must the total count.
 */
#include "core/descriptor/shape_math.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quilix {
namespace {

constexpr uint64_t k2_32 = uint64_t{1} << 32;
constexpr uint64_t k2_40 = uint64_t{1} << 40;
constexpr uint64_t kMax = ~uint64_t{0};
// An empty optional, so table rows can state that a count is refused.
constexpr std::optional<uint64_t> kNone = std::nullopt;

TEST(ShapeMathTest, SaturatingArithmeticStopsAtTheTop) {
  EXPECT_EQ(saturating_add(2, 3), 5u);
  EXPECT_EQ(saturating_add(kMax - 1, 1), kMax);
  EXPECT_EQ(saturating_add(kMax, 1), kMax);
  EXPECT_EQ(saturating_mul(2, 3), 6u);
  EXPECT_EQ(saturating_mul(k2_32, k2_32), kMax);
  EXPECT_EQ(saturating_mul(0, kMax), 0u);
}

// Reading the rows: checked_product gives 0 whenever any extent is 0, even after an overflow.
// saturating_product clamps at kMax. element_count refuses DYNAMIC. element_count_in_order
// multiplies left to right and fails at the first overflow, so {2^32, 2^32, 0} is refused although
// its product is 0.
TEST(ShapeMathTest, EachCountHasItsRuleForZerosOverflowAndDynamicExtents) {
  const struct {
    const char* what;
    std::vector<uint64_t> shape;
    std::optional<uint64_t> product;  // checked_product
    uint64_t saturated;               // saturating_product
    std::optional<uint64_t> count;    // element_count
    std::optional<uint64_t> in_order; // element_count_in_order
  } cases[] = {
      {"rank 0", {}, 1, 1, 1, 1},
      {"plain", {3, 4}, 12, 12, 12, 12},
      {"zero extent", {3, 0, 5}, 0, 0, 0, 0},
      {"zero beside 2^40", {k2_40, 0, k2_40}, 0, 0, 0, 0},
      {"overflow", {k2_32, k2_32}, kNone, kMax, kNone, kNone},
      {"zero then overflow", {0, k2_32, k2_32}, 0, 0, 0, 0},
      {"overflow then zero", {k2_32, k2_32, 0}, 0, 0, 0, kNone},
      {"exactly 2^64 - 1", {3, kMax / 3}, kMax, kMax, kMax, kMax},
      {"largest static extent", {DYNAMIC - 1}, DYNAMIC - 1, DYNAMIC - 1, DYNAMIC - 1, DYNAMIC - 1},
      // A DYNAMIC extent is only a number to the plain products.
      {"dynamic", {DYNAMIC}, DYNAMIC, DYNAMIC, kNone, kNone},
      {"dynamic beside 2", {DYNAMIC, 2}, kNone, kMax, kNone, kNone},
      {"zero then dynamic", {0, DYNAMIC}, 0, 0, kNone, kNone},
      {"dynamic then zero", {DYNAMIC, 0}, 0, 0, kNone, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(checked_product(c.shape), c.product);
    EXPECT_EQ(saturating_product(c.shape), c.saturated);
    EXPECT_EQ(element_count(c.shape), c.count);
    EXPECT_EQ(element_count_in_order(c.shape), c.in_order);
  }
}

// Row-major builds strides from the last axis and column-major from the first. Each stops at the
// first overflow or zero it meets, so {2^40, 2^40, 0} gives {0, 0, 1} row-major but is refused
// column-major.
TEST(ShapeMathTest, DenseStridesFitSigned64BitsOrAreRefused) {
  constexpr uint64_t kInt64Max = static_cast<uint64_t>(INT64_MAX);
  const struct {
    const char* what;
    std::vector<uint64_t> shape;
    DenseOrder order;
    std::optional<std::vector<int64_t>> strides;
  } cases[] = {
      {"rank 0", {}, DenseOrder::RowMajor, std::vector<int64_t>{}},
      {"row-major", {2, 3, 4}, DenseOrder::RowMajor, std::vector<int64_t>{12, 4, 1}},
      {"column-major", {2, 3, 4}, DenseOrder::ColMajor, std::vector<int64_t>{1, 2, 6}},
      {"zero extent, row-major", {2, 0, 3}, DenseOrder::RowMajor, std::vector<int64_t>{0, 3, 1}},
      {"zero extent, column-major", {2, 0, 3}, DenseOrder::ColMajor, std::vector<int64_t>{1, 2, 0}},
      {"largest extent", {kInt64Max}, DenseOrder::RowMajor, std::vector<int64_t>{1}},
      {"extent past INT64_MAX", {kInt64Max + 1}, DenseOrder::RowMajor, std::nullopt},
      {"dynamic", {2, DYNAMIC}, DenseOrder::ColMajor, std::nullopt},
      {"extent past INT64_MAX behind a zero", {kInt64Max + 1, 0}, DenseOrder::RowMajor, std::nullopt},
      // The slowest extent enters the product though no stride holds it.
      {"count of 2^63", {uint64_t{1} << 31, k2_32}, DenseOrder::RowMajor, std::nullopt},
      {"zero met first from the fastest axis", {k2_40, k2_40, 0}, DenseOrder::RowMajor,
       std::vector<int64_t>{0, 0, 1}},
      {"overflow met first from the fastest axis", {k2_40, k2_40, 0}, DenseOrder::ColMajor, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Prefilling with -7 makes any entry that dense_strides did not write stand out when the
    // strides are compared.
    std::vector<int64_t> out(c.shape.size(), -7);
    const bool fits = dense_strides(c.shape, c.order, out);
    ASSERT_EQ(fits, c.strides.has_value());
    if (fits) {
      EXPECT_EQ(out, *c.strides);
    }
  }
}

}  // namespace
}  // namespace quilix
