// The one conversion of a Python shape argument into descriptor extents.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/descriptor/buffer_handle.h"

namespace quilix::py {

// A shape argument after the binding layer's conversion: None or a signed
// 64-bit int per item (Args::get<ShapeItems>).
using ShapeItems = std::vector<std::optional<int64_t>>;

// The largest rank a descriptor can hold.
inline constexpr uint32_t kMaxShapeRank = 64;

// None -> DYNAMIC; a non-negative value -> itself; a negative value raises
// InvalidDescriptorError.
uint64_t convert_shape_element(std::optional<int64_t> item);

// Every item in order, then the rank limit; both refusals raise
// InvalidDescriptorError.
std::vector<uint64_t> parse_shape(const ShapeItems& items);

// The shape of something that must be allocated or laid out now, so every
// extent must be known: the first None raises InvalidDescriptorError naming
// `label` (the caller, e.g. "quilix.zeros()") and its index; the rest is
// parse_shape.
std::vector<uint64_t> extract_static_shape(const ShapeItems& items, std::string_view label);

}  // namespace quilix::py
