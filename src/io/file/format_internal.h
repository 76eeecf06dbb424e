// Helpers the container writer and reader share.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quilix::io::detail {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// p rounded up to a multiple of m (m > 0); nullopt when that overflows.
inline std::optional<uint64_t> align_up(uint64_t p, uint64_t m) {
  uint64_t rem = p % m;
  if (rem == 0) return p;
  uint64_t pad = m - rem;
  if (p > UINT64_MAX - pad) return std::nullopt;
  return p + pad;
}

}  // namespace quilix::io::detail
