// Helpers shared by the descriptor's assembly, decoder and encoder.
#pragma once

#include <cstdint>

#include "core/descriptor/descriptor.h"

namespace quilix::descriptor_internal {

// Bytes of the layout payload the encoder writes for `layout` in a
// descriptor of `rank` (for a layout that has passed assembly).
uint64_t layout_payload_size(const TensorLayout& layout, uint32_t rank);

// Exact number of bytes TensorDescriptor::encode writes for `d`, computed
// without writing them; assembly uses it to refuse records whose length the
// 32-bit descriptor_length field cannot state.
uint64_t encoded_size(const TensorDescriptor& d);

// The ceiling of descriptor_length: a 32-bit field.
inline constexpr uint64_t kMaxDescriptorLength = 0xFFFFFFFFu;

}  // namespace quilix::descriptor_internal
