// One scale and zero point for the whole tensor (scheme tag 0x01).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/descriptor/cursor.h"
#include "core/result.h"

namespace quilix {

class PerTensorAffine {
 public:
  static constexpr uint8_t kTag = 0x01;
  static constexpr size_t kEncodedSize = 16;

  // The scale must be finite and non-zero; any zero point is accepted.
  static Result<PerTensorAffine> create(float scale, int32_t zero_point);

  float scale() const { return scale_; }
  int32_t zero_point() const { return zero_point_; }

  // Body codec: `in` stands just past the common header of a section of
  // `length` bytes; `out` holds exactly kEncodedSize bytes.
  static Result<PerTensorAffine> decode_body(Cursor& in, uint16_t flags, size_t length);
  void encode(std::span<uint8_t> out) const;

  friend bool operator==(const PerTensorAffine&, const PerTensorAffine&) = default;

 private:
  PerTensorAffine(float scale, int32_t zero_point) : scale_(scale), zero_point_(zero_point) {}
  static Status check_scale(float scale);

  float scale_;
  int32_t zero_point_;
};

}  // namespace quilix
