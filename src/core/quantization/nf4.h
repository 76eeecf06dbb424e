// 4-bit normal-float values with one scale per block (scheme tag 0x04).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/descriptor/cursor.h"
#include "core/result.h"

namespace quilix {

class NF4 {
 public:
  static constexpr uint8_t kTag = 0x04;
  static constexpr size_t kEncodedSize = 16;
  static constexpr uint32_t kMinBlockSize = 8;

  // block_size a power of two of at least 8; the scale index must not be the
  // "no buffer" sentinel, which the decoder refuses.
  static Result<NF4> create(uint32_t axis, uint32_t block_size, uint32_t scale_buffer_index);

  uint32_t axis() const { return axis_; }
  uint32_t block_size() const { return block_size_; }
  uint32_t scale_buffer_index() const { return scale_buffer_index_; }

  static Result<NF4> decode_body(Cursor& in, uint16_t flags, size_t length);
  void encode(std::span<uint8_t> out) const;

  friend bool operator==(const NF4&, const NF4&) = default;

 private:
  NF4(uint32_t axis, uint32_t block_size, uint32_t scale)
      : axis_(axis), block_size_(block_size), scale_buffer_index_(scale) {}

  uint32_t axis_;
  uint32_t block_size_;
  uint32_t scale_buffer_index_;
};

}  // namespace quilix
