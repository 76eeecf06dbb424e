// Hexadecimal numbers in core messages: upper-case digits, zero-padded to a
// fixed width.
#pragma once

#include <cstdint>
#include <string>

namespace quilix {

// The low `width` hexadecimal digits of `v`: hex_digits(0xB, 2) is "0B".
inline std::string hex_digits(uint64_t v, int width) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out(static_cast<size_t>(width), '0');
  for (int i = width - 1; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kDigits[v & 0xF];
    v >>= 4;
  }
  return out;
}

// "0x0B": the form every message uses for a byte.
inline std::string hex_byte(uint8_t v) { return "0x" + hex_digits(v, 2); }

}  // namespace quilix
