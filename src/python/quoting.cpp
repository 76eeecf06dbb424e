/*
 * Builds the quoted, escaped form of a name for messages, and the 0xNN spelling of a byte. quoted
 * walks UTF-8 input byte by byte.
 */
#include "python/quoting.h"

#include <cstdio>

namespace quilix::py {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    unsigned code = c;
    bool control = c < 0x20 || c == 0x7F;
    // The C1 controls U+0080..U+009F arrive as the UTF-8 pairs C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        code = next;
        control = true;
        ++i;
      }
    }
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (control) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", code);
          out += buf;
        } else {
          // Any other byte, including each byte of a multi-byte character, is copied unchanged.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string hex_byte(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned>(b));
  return buf;
}

}  // namespace quilix::py
