// Helpers shared by the scheme codecs: fixed offsets are written straight into
// a caller-sized span, and the checks the constructors and the decoder share
// live here so both produce the same error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/descriptor/cursor.h"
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

// A section of `length` bytes must hold the scheme's whole body.
Status check_length(size_t length, size_t encoded_size);

// Refuses flags with any bit set outside `allowed`.
Status check_flags(uint16_t flags, uint16_t allowed);

// What the constructors add when they refuse the "no buffer" sentinel.
inline constexpr std::string_view kSentinelNote = " (reserved sentinel)";

// Refuses the "no buffer" sentinel as a buffer index: "<field> must not be
// 0xFFFFFFFF<note>".
Status check_buffer_index(uint32_t index, std::string_view field, std::string_view note = {});

// The zero-point index of an affine scheme as its flags give it: absent when
// SYMMETRIC is set, which requires the sentinel in the field; otherwise the
// field as read.
Result<std::optional<uint32_t>> zero_point_from_flags(uint16_t flags, uint32_t zero_point_index);

// NF4 and MXFP share one body (axis, block_size, scale_buffer_index; no
// flags) and differ only in these rules.
struct BlockScaledRules {
  uint8_t tag;
  size_t encoded_size;
  uint32_t min_block_size;
  uint32_t max_block_size;       // 0xFFFFFFFF: no upper bound
  std::string_view scale_field;  // "NF4 scale_buffer_index"
};

struct BlockScaledBody {
  uint32_t axis;
  uint32_t block_size;
  uint32_t scale_buffer_index;
};

// The constructors' checks.
Status check_block_scaled(const BlockScaledRules& rules, uint32_t block_size,
                          uint32_t scale_buffer_index);
Result<BlockScaledBody> decode_block_scaled(const BlockScaledRules& rules, Cursor& in,
                                            uint16_t flags, size_t length);
void encode_block_scaled(std::span<uint8_t> out, uint8_t tag, const BlockScaledBody& body);

}  // namespace quilix::quant_internal
