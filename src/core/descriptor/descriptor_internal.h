// Helpers shared by the descriptor's assembly, decoder and encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/descriptor/descriptor.h"

namespace quilix::descriptor_internal {

// Bytes of the layout payload the encoder writes for `layout` in a
// descriptor of `rank` (for a layout that has passed assembly).
uint64_t layout_payload_size(const TensorLayout& layout, uint32_t rank);

// Exact number of bytes TensorDescriptor::encode writes for `d`, computed
// without writing them; assembly uses it to refuse records whose length the
// 32-bit descriptor_length field cannot state.
uint64_t encoded_size(const TensorDescriptor& d);
// The same from the parts a record is assembled from.
uint64_t encoded_size(uint64_t rank, const TensorLayout& layout, uint64_t buffer_count,
                      const std::optional<std::vector<uint8_t>>& quantization, bool has_shard,
                      bool has_statistics, bool has_extension_type, bool has_member_role);

// Every rule TensorDescriptor::assemble applies to its parts, in its order.
// The decoder runs them on the parts it read and then builds the record in
// place, rather than assembling one and moving it.
Status check_assembly(uint8_t version_major, uint8_t version_minor,
                      const ElementType& element_type, const std::vector<uint64_t>& shape,
                      uint64_t byte_offset, const TensorLayout& layout,
                      const std::vector<BufferHandle>& buffers,
                      const std::optional<std::vector<uint8_t>>& quantization,
                      const std::optional<Shard>& shard,
                      const std::optional<Statistics>& statistics,
                      const std::optional<ExtensionType>& extension_type);

// The ceiling of descriptor_length: a 32-bit field.
inline constexpr uint64_t kMaxDescriptorLength = 0xFFFFFFFFu;

// The ceiling of buffer_count: one byte.
inline constexpr size_t kMaxBuffers = 255;

// Where ExtensionTypeFlagMismatch places the element tag.
inline constexpr const char* kInPrivateRange = "in 0xF0-0xFE";
inline constexpr const char* kNotInPrivateRange = "not in 0xF0-0xFE";

// The refusal of a Composite Member section on a composite head.
inline constexpr const char* kMemberSectionOnHead =
    "composite head MUST NOT carry a Composite Member section (HAS_COMPOSITE_MEMBER)";

}  // namespace quilix::descriptor_internal
