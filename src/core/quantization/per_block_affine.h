// One scale (and optionally one zero point) per block of `block_size`
// elements along `axis` (scheme tag 0x03); scales are float16, bfloat16 or
// float32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/descriptor/cursor.h"
#include "core/descriptor/element_type.h"
#include "core/result.h"

namespace quilix {

// Values come only from the factories or decode_body, because the constructor is private. Each one
// has therefore passed the block-size and scale-type rules.
class PerBlockAffine {
 public:
  static constexpr uint8_t kTag = 0x03;
  // 4 header bytes, four 32-bit fields, one scale-type tag and three reserved bytes.
  static constexpr size_t kEncodedSize = 24;
  // Together with the power-of-two rule, this makes 2 the smallest accepted block size.
  static constexpr uint32_t kMinBlockSize = 2;

  static Result<PerBlockAffine> symmetric(uint32_t axis, uint32_t block_size,
                                          uint32_t scale_buffer_index, ElementType scale_type);
  static Result<PerBlockAffine> asymmetric(uint32_t axis, uint32_t block_size,
                                           uint32_t scale_buffer_index,
                                           uint32_t zero_point_buffer_index,
                                           ElementType scale_type);

  uint32_t axis() const { return axis_; }
  uint32_t block_size() const { return block_size_; }
  uint32_t scale_buffer_index() const { return scale_buffer_index_; }
  std::optional<uint32_t> zero_point_buffer_index() const { return zero_point_buffer_index_; }
  // Symmetric exactly when no zero point is held. encode turns this into the SYMMETRIC flag bit.
  bool is_symmetric() const { return !zero_point_buffer_index_.has_value(); }
  ElementType scale_type() const { return scale_type_; }

  static Result<PerBlockAffine> decode_body(Cursor& in, uint16_t flags, size_t length);
  void encode(std::span<uint8_t> out) const;

  // Compares all five fields, including whether a zero point is present.
  friend bool operator==(const PerBlockAffine&, const PerBlockAffine&) = default;

 private:
  PerBlockAffine(uint32_t axis, uint32_t block_size, uint32_t scale,
                 std::optional<uint32_t> zero_point, ElementType scale_type)
      : axis_(axis),
        block_size_(block_size),
        scale_buffer_index_(scale),
        zero_point_buffer_index_(zero_point),
        scale_type_(scale_type) {}
  // The single place the factories' checks live. Sentinel indices pass here.
  static Result<PerBlockAffine> make(uint32_t axis, uint32_t block_size, uint32_t scale,
                                     std::optional<uint32_t> zero_point, ElementType scale_type);

  uint32_t axis_;
  uint32_t block_size_;
  uint32_t scale_buffer_index_;
  std::optional<uint32_t> zero_point_buffer_index_;
  ElementType scale_type_;
};

}  // namespace quilix
