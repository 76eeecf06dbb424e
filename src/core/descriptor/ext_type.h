// The extension-type section: the self-description of an
// implementation-private element type (tags 0xF0-0xFE).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/descriptor/cursor.h"
#include "core/result.h"

namespace quilix {

class ExtensionType {
 public:
  static constexpr size_t kEncodedSize = 20;

  // Elements per byte that `bit_width` requires (8, 4, 2 for 1, 2, 4 bits;
  // 1 from 8 bits up), or 0 when no packing makes the width valid.
  static uint8_t packing_factor_for(uint32_t bit_width);

  // Applies the packing rule, then the float/integer field rules.
  static Result<ExtensionType> create(uint32_t bit_width, uint8_t packing_factor, bool is_float,
                                      bool is_signed, uint8_t sign_bits, uint8_t exponent_bits,
                                      uint8_t mantissa_bits, uint32_t exponent_bias, bool has_nan,
                                      bool has_inf);

  // Reads all 20 bytes, then checks the packing rule and the reserved bytes
  // only: foreign producers may describe types our constructor would refuse.
  static Result<ExtensionType> decode(Cursor& in);
  // Appends the 20 bytes: reserved bytes zero, flags as 0 or 1.
  void encode(ByteWriter& out) const;

  uint32_t bit_width() const { return bit_width_; }
  uint8_t packing_factor() const { return packing_factor_; }
  bool is_float() const { return is_float_; }
  bool is_signed() const { return is_signed_; }
  uint8_t sign_bits() const { return sign_bits_; }
  uint8_t exponent_bits() const { return exponent_bits_; }
  uint8_t mantissa_bits() const { return mantissa_bits_; }
  uint32_t exponent_bias() const { return exponent_bias_; }
  bool has_nan() const { return has_nan_; }
  bool has_inf() const { return has_inf_; }

  friend bool operator==(const ExtensionType&, const ExtensionType&) = default;

 private:
  ExtensionType() = default;
  static Status check_packing(uint32_t bit_width, uint8_t packing_factor);

  uint32_t bit_width_ = 0;
  uint8_t packing_factor_ = 0;
  bool is_float_ = false;
  bool is_signed_ = false;
  uint8_t sign_bits_ = 0;
  uint8_t exponent_bits_ = 0;
  uint8_t mantissa_bits_ = 0;
  uint32_t exponent_bias_ = 0;
  bool has_nan_ = false;
  bool has_inf_ = false;
};

// Bytes a buffer needs for `element_count` packed elements of `type`:
// element_count * bit_width bits rounded up to whole bytes (for 1, 2 and 4
// bits this is element_count / packing_factor rounded up; a 12-bit type
// takes 1.5 bytes per element, not 1). Empty when the size does not fit in
// 64 bits.
std::optional<uint64_t> extension_buffer_size(const ExtensionType& type, uint64_t element_count);

}  // namespace quilix
