// Helpers shared by the scheme codecs: fixed offsets are written straight into
// a caller-sized span, and the checks the constructors and the decoder share
// live here so both produce the same error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/result.h"

namespace quilix::quant_internal {

inline void store_u16(std::span<uint8_t> out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}

inline void store_u32(std::span<uint8_t> out, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes the 4-byte common header (tag, version 1, flags).
void store_header(std::span<uint8_t> out, uint8_t tag, uint16_t flags);

// Power of two within [min, max]; max 0xFFFFFFFF means no upper bound.
Status check_block_size(uint8_t scheme_tag, uint32_t block_size, uint32_t min, uint32_t max);

// True when every byte of `bytes` is zero.
bool all_zero(std::span<const uint8_t> bytes);

// Two upper-case hexadecimal digits.
std::string hex_byte(uint8_t v);

}  // namespace quilix::quant_internal
