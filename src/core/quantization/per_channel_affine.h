// One scale (and optionally one zero point) per index along `axis`, held in
// further buffers of the same descriptor (scheme tag 0x02). The scale type is
// always float32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/descriptor/cursor.h"
#include "core/descriptor/element_type.h"
#include "core/result.h"

namespace quilix {

class PerChannelAffine {
 public:
  static constexpr uint8_t kTag = 0x02;
  static constexpr size_t kEncodedSize = 20;

  static Result<PerChannelAffine> symmetric(uint32_t axis, uint32_t scale_buffer_index);
  // The zero-point index must not be the "no buffer" sentinel either: its
  // encoding would read back as a contradiction and be refused.
  static Result<PerChannelAffine> asymmetric(uint32_t axis, uint32_t scale_buffer_index,
                                             uint32_t zero_point_buffer_index);

  uint32_t axis() const { return axis_; }
  uint32_t scale_buffer_index() const { return scale_buffer_index_; }
  std::optional<uint32_t> zero_point_buffer_index() const { return zero_point_buffer_index_; }
  bool is_symmetric() const { return !zero_point_buffer_index_.has_value(); }
  ElementType scale_type() const { return ElementType(ElementKind::Float32); }

  static Result<PerChannelAffine> decode_body(Cursor& in, uint16_t flags, size_t length);
  void encode(std::span<uint8_t> out) const;

  friend bool operator==(const PerChannelAffine&, const PerChannelAffine&) = default;

 private:
  PerChannelAffine(uint32_t axis, uint32_t scale, std::optional<uint32_t> zero_point)
      : axis_(axis), scale_buffer_index_(scale), zero_point_buffer_index_(zero_point) {}

  uint32_t axis_;
  uint32_t scale_buffer_index_;
  std::optional<uint32_t> zero_point_buffer_index_;
};

}  // namespace quilix
