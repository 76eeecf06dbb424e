// Counting the elements of a shape and laying them out densely. Every layer
// that sizes, views or exports a tensor counts with these, so a shape gets
// the same answer wherever it is asked about. Nothing here wraps: a result
// that does not fit is nullopt, false, or 2^64 - 1 where the name says it
// saturates.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/descriptor/buffer_handle.h"

namespace quilix {

// What a saturating size becomes past 64 bits: no buffer is that long, so a
// minimum of this size is never met.
inline constexpr uint64_t kSaturated = ~uint64_t{0};

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kSaturated : r;
}

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kSaturated : r;
}

bool has_dynamic_extent(std::span<const uint64_t> shape);

// The product of `factors` as plain numbers (a DYNAMIC extent is 2^64 - 1
// here): 0 as soon as one is 0, however large the others are; nullopt when
// it does not fit in 64 bits. 1 for no factors.
std::optional<uint64_t> checked_product(std::span<const uint64_t> factors);

// checked_product, with 2^64 - 1 where it does not fit.
uint64_t saturating_product(std::span<const uint64_t> factors);

// The number of elements of a shape: nullopt when an extent is DYNAMIC,
// otherwise checked_product (0 with any zero extent, nullopt past 64 bits,
// 1 for rank 0). The count the buffer plan and the constructors size by.
std::optional<uint64_t> element_count(std::span<const uint64_t> shape);

// The number of elements as the product taken left to right, which stops at
// the first DYNAMIC extent or the first product past 64 bits with nullopt.
// It differs from element_count only where an overflow comes before a zero
// extent: (2^32, 2^32, 0) gives nullopt here, 0 there. The count Python
// reports as a tensor's size.
std::optional<uint64_t> element_count_in_order(std::span<const uint64_t> shape);

// The two orders a compact array can be laid out in.
enum class DenseOrder : uint8_t { RowMajor, ColMajor };

// Writes the element strides of a compact array of `shape` into `out` (one
// per extent): the fastest axis (the last in row-major order, the first in
// column-major) steps by 1, each slower one by the previous stride times the
// previous extent. False, with `out` only partly written, when a stride
// cannot be held as a signed 64-bit value: an extent past INT64_MAX (a
// DYNAMIC one among them), or the running product from the fastest axis
// through the slowest past INT64_MAX; a zero extent holds that product at 0
// from there on. Rank 0 writes nothing and holds.
bool dense_strides(std::span<const uint64_t> shape, DenseOrder order, std::span<int64_t> out);

}  // namespace quilix
