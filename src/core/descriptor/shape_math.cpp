/*
 * Shape counting and dense stride layout, built on overflow-checked multiplication so no result
 * wraps; the element counts differ only in whether a zero extent is found before multiplying.
 */
#include "core/descriptor/shape_math.h"

#include <cstddef>

namespace quilix {

bool has_dynamic_extent(std::span<const uint64_t> shape) {
  for (uint64_t extent : shape)
    if (extent == DYNAMIC) return true;
  return false;
}

std::optional<uint64_t> checked_product(std::span<const uint64_t> factors) {
  // Zeros are scanned for before any multiplying, so (2^32, 2^32, 0) gives 0 rather than nullopt.
  for (uint64_t f : factors)
    if (f == 0) return 0;
  uint64_t product = 1;
  for (uint64_t f : factors)
    if (__builtin_mul_overflow(product, f, &product)) return std::nullopt;
  return product;
}

uint64_t saturating_product(std::span<const uint64_t> factors) {
  return checked_product(factors).value_or(kSaturated);
}

std::optional<uint64_t> element_count(std::span<const uint64_t> shape) {
  if (has_dynamic_extent(shape)) return std::nullopt;
  return checked_product(shape);
}

std::optional<uint64_t> element_count_in_order(std::span<const uint64_t> shape) {
  uint64_t count = 1;
  for (uint64_t extent : shape)
    if (extent == DYNAMIC || __builtin_mul_overflow(count, extent, &count)) return std::nullopt;
  return count;
}

bool dense_strides(std::span<const uint64_t> shape, DenseOrder order, std::span<int64_t> out) {
  const size_t rank = shape.size();
  int64_t step = 1;
  for (size_t k = 0; k < rank; ++k) {
    // Walks from the fastest axis: row-major shape (2,3,4) writes 1 at d=2, then 4 at d=1, then 12
    // at d=0.
    const size_t d = order == DenseOrder::RowMajor ? rank - 1 - k : k;
    out[d] = step;
    // The extent is bounded before the signed cast so it cannot turn negative; overflow past the
    // slowest axis still fails.
    if (shape[d] > static_cast<uint64_t>(INT64_MAX) ||
        __builtin_mul_overflow(step, static_cast<int64_t>(shape[d]), &step))
      return false;
  }
  return true;
}

}  // namespace quilix
