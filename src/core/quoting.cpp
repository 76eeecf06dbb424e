#include "core/quoting.h"

#include "core/hex.h"

namespace quilix {

std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (b < 0x20 || b == 0x7F) out += "\\x" + hex_digits(b, 2);
        else out += c;
    }
  }
  return out + "\"";
}

}  // namespace quilix
