// Shortest round-trip text of a float in positional notation, for reprs
// that must read back as the same value without an exponent.
#pragma once

#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>

namespace quilix::py {

// The shortest digits that read back as `value` (a finite float or double),
// written without exponent: "0.02", "1", "300000000000000000000000000000000000000".
// Fixed-notation to_chars is not used directly: it is shortest only in the
// fractional digits and prints large values with every exact integer digit.
template <class F>
std::string positional_float_text(F value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  if (ec != std::errc()) return "?";
  const std::string text(buf, end);  // "-1.25e-02"
  const size_t e = text.find('e');
  const long exponent = std::strtol(text.c_str() + e + 1, nullptr, 10);
  std::string sign, digits;
  for (size_t i = 0; i < e; ++i) {
    if (text[i] == '-')
      sign = "-";
    else if (text[i] != '.')
      digits += text[i];
  }
  // Digits before the decimal point.
  const long point = 1 + exponent;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) return sign + "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  if (point >= count) return sign + digits + std::string(static_cast<size_t>(point - count), '0');
  return sign + digits.substr(0, static_cast<size_t>(point)) + "." +
         digits.substr(static_cast<size_t>(point));
}

}  // namespace quilix::py
