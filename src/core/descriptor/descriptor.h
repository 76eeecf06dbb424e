// TensorDescriptor: the decoded form of one binary descriptor and the record
// every tensor passes through. It is never built field by field: assemble()
// applies every cross-field rule, and decode() ends in assemble(), so a
// record that exists is one the encoder can write and the decoder read back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/descriptor/buffer_handle.h"
#include "core/descriptor/element_type.h"
#include "core/descriptor/ext_type.h"
#include "core/descriptor/layout.h"
#include "core/descriptor/shard.h"
#include "core/descriptor/statistics.h"
#include "core/quantization/scheme.h"
#include "core/result.h"

namespace quilix {

inline constexpr uint32_t kMaxRank = 64;
inline constexpr uint32_t kDescriptorMagic = 0x58494C51;  // "QLIX" read little-endian
inline constexpr uint32_t kDescriptorHeaderSize = 20;

// Presence bits of the optional sections.
inline constexpr uint32_t HAS_QUANTIZATION = 0x01;
inline constexpr uint32_t HAS_SHARD = 0x02;
inline constexpr uint32_t HAS_EXTENSION_TYPE = 0x04;
inline constexpr uint32_t HAS_STATISTICS = 0x08;
inline constexpr uint32_t HAS_COMPOSITE_MEMBER = 0x10;
inline constexpr uint32_t kReservedDescriptorFlags = 0xFFFFFFE0;

class TensorDescriptor {
 public:
  // The one assembling constructor: takes every part, checks every rule that
  // links one field to another, and returns the record or one error.
  static Result<TensorDescriptor> assemble(uint8_t version_major, uint8_t version_minor,
                                           ElementType element_type, std::vector<uint64_t> shape,
                                           uint64_t byte_offset, TensorLayout layout,
                                           std::vector<BufferHandle> buffers,
                                           std::optional<std::vector<uint8_t>> quantization,
                                           std::optional<Shard> shard,
                                           std::optional<Statistics> statistics,
                                           std::optional<ExtensionType> extension_type);

  // Decodes one descriptor from the front of `bytes` (which may hold more).
  static Result<TensorDescriptor> decode(std::span<const uint8_t> bytes);
  // Exactly one descriptor's bytes.
  Result<std::vector<uint8_t>> encode() const;

  uint8_t version_major() const { return version_major_; }
  uint8_t version_minor() const { return version_minor_; }
  const ElementType& element_type() const { return element_type_; }
  const std::vector<uint64_t>& shape() const { return shape_; }
  uint32_t rank() const { return static_cast<uint32_t>(shape_.size()); }
  uint64_t byte_offset() const { return byte_offset_; }
  const TensorLayout& layout() const { return layout_; }
  const std::vector<BufferHandle>& buffers() const { return buffers_; }
  // The quantization section exactly as encoded; decoded on demand.
  const std::optional<std::vector<uint8_t>>& quantization() const { return quantization_; }
  const std::optional<Shard>& shard() const { return shard_; }
  const std::optional<Statistics>& statistics() const { return statistics_; }
  const std::optional<ExtensionType>& extension_type() const { return extension_type_; }
  // Set only by the decoder, for a member of an overlay composite.
  const std::optional<uint8_t>& member_role() const { return member_role_; }
  bool is_composite_head() const { return layout_.kind() == LayoutKind::Composite; }

  // Decodes the quantization section (if any) and checks the buffer indices
  // it names against this descriptor's buffer table (buffer 0 holding the
  // data), so no caller can act on a scheme that names a missing buffer.
  Result<std::optional<QuantizationScheme>> decode_quantization() const;

  // A copy carrying `role` (0x00 correction, 0x01 base) as its member role
  // inside an overlay composite, for a builder that places a tensor in one.
  // A composite head never carries a role: the encoder could not write it.
  Result<TensorDescriptor> with_member_role(uint8_t role) const;

  friend bool operator==(const TensorDescriptor&, const TensorDescriptor&) = default;

  // Tests of code that reads records (composite checks) need records that
  // assembly would refuse; they build them through this peer, which only
  // test sources define.
  friend struct UncheckedDescriptorPeer;

 private:
  // Result builds a record in place (assemble, decode).
  template <class T, class E>
  friend class Result;

  TensorDescriptor() = default;
  // Takes the parts as they are: only assemble() and decode() call it, after
  // every rule has passed.
  TensorDescriptor(uint8_t version_major, uint8_t version_minor, ElementType element_type,
                   std::vector<uint64_t>&& shape, uint64_t byte_offset, TensorLayout&& layout,
                   std::vector<BufferHandle>&& buffers,
                   std::optional<std::vector<uint8_t>>&& quantization,
                   std::optional<Shard>&& shard, const std::optional<Statistics>& statistics,
                   const std::optional<ExtensionType>& extension_type,
                   std::optional<uint8_t> member_role);

  uint8_t version_major_ = 1;
  uint8_t version_minor_ = 0;
  ElementType element_type_;
  std::vector<uint64_t> shape_;
  uint64_t byte_offset_ = 0;
  TensorLayout layout_;
  std::vector<BufferHandle> buffers_;
  std::optional<std::vector<uint8_t>> quantization_;
  std::optional<Shard> shard_;
  std::optional<Statistics> statistics_;
  std::optional<ExtensionType> extension_type_;
  std::optional<uint8_t> member_role_;
};

}  // namespace quilix
