/*
 * Renders bytes as double-quoted text with C-style escapes. double_quoted wraps the quotes around
 * calls to append_double_quoted_byte, one call per byte of the input.
 */
#include "core/quoting.h"

namespace quilix {

void append_double_quoted_byte(std::string& out, char c) {
  static const char kDigits[] = "0123456789abcdef";
  const auto b = static_cast<unsigned char>(c);
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    default:
      // Bytes of 0x80 and above pass through unchanged, because the unsigned value is compared.
      // For example, ESC (0x1B) becomes \x1b.
      if (b < 0x20 || b == 0x7F) {
        out += "\\x";
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
      } else {
        out += c;
      }
  }
}

std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) append_double_quoted_byte(out, c);
  return out + "\"";
}

}  // namespace quilix
