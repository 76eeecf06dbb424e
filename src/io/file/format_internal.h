// Helpers the container writer and reader share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/descriptor/buffer_handle.h"
#include "io/error.h"
#include "io/file/format.h"

namespace quilix::io::detail {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// The data_buffer_alignment rule, alike for the writer's options and a
// file's header: a reader trusting another value would find the buffers
// after the first one at positions the writer never used.
inline ContainerStatus check_data_alignment(uint64_t alignment) {
  if (is_power_of_two(alignment) && alignment >= kMinDataAlignment && alignment <= kMaxDataAlignment) return {};
  return ContainerError::InvalidFrameHeader("data_buffer_alignment " + std::to_string(alignment) +
                                            " is invalid (must be a power of two in [" +
                                            std::to_string(kMinDataAlignment) + ", " +
                                            std::to_string(kMaxDataAlignment) + "])");
}

// p rounded up to a multiple of m (m > 0); nullopt when that overflows.
inline std::optional<uint64_t> align_up(uint64_t p, uint64_t m) {
  uint64_t rem = p % m;
  if (rem == 0) return p;
  uint64_t pad = m - rem;
  if (p > UINT64_MAX - pad) return std::nullopt;
  return p + pad;
}

}  // namespace quilix::io::detail
