/*
 * Turns a converted Python shape into descriptor extents. Each item becomes DYNAMIC for None or
 * its own value, a negative item is refused, and the rank limit is checked once all items are
 * converted. extract_static_shape first refuses any None, naming the caller's label and the item's
 * index, and then goes through parse_shape.
 */
#include "python/bind/shape.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/descriptor/buffer_handle.h"
#include "core/error.h"
#include "python/bind/errors.h"

namespace quilix::py {

uint64_t convert_shape_element(std::optional<int64_t> item) {
  if (!item) return DYNAMIC;
  if (*item < 0)
    throw_error(invalid_descriptor_error(),
                "shape dimensions must be non-negative, got " + std::to_string(*item) +
                    "; use None for a dynamic dimension");
  return static_cast<uint64_t>(*item);
}

std::vector<uint64_t> parse_shape(const ShapeItems& items) {
  std::vector<uint64_t> dims;
  dims.reserve(items.size());
  // Items are converted before the rank test, so a list that is too long and also holds a negative
  // item reports the negative value.
  for (const auto& item : items) dims.push_back(convert_shape_element(item));
  // A rank of exactly kMaxShapeRank (64) is accepted and 65 is refused; an empty list gives a
  // rank-0 shape.
  if (dims.size() > kMaxShapeRank) {
    // A list of more than 2^32 items cannot be built in memory this module
    // runs in; saturate rather than wrap should one ever arrive.
    auto rank = static_cast<uint32_t>(
        std::min<size_t>(dims.size(), std::numeric_limits<uint32_t>::max()));
    throw_core_error(CoreError::RankExceedsMaximum(rank, kMaxShapeRank), "invalid shape: ");
  }
  return dims;
}

std::vector<uint64_t> extract_static_shape(const ShapeItems& items, std::string_view label) {
  for (size_t i = 0; i < items.size(); ++i) {
    // Only the first None is reported: [2, None, None] names index 1.
    if (!items[i])
      throw_error(invalid_descriptor_error(),
                  std::string(label) + " cannot take a dynamic dimension (None at index " +
                      std::to_string(i) +
                      "): it needs a known extent. Build the descriptor with quilix.Tensor(...), "
                      "which accepts None, and resolve the shape before allocating.");
  }
  return parse_shape(items);
}

}  // namespace quilix::py
