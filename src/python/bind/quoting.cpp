/*
 * Formats text for binding messages and converts name arguments. python_quoted walks UTF-8 bytes,
 * escaping C1 controls and surrogatepass surrogates itself and handing every other byte to the
 * core's append_double_quoted_byte. The NameArgument conversion encodes with surrogatepass, so any
 * str yields bytes. shape_text writes Python tuple text with None for dynamic extents.
 */
#include "python/bind/quoting.h"

#include <cstdio>

#include "core/descriptor/buffer_handle.h"
#include "core/quoting.h"

namespace quilix::py {

std::string python_quoted(std::string_view text) {
  std::string out = "\"";
  auto escape = [&out](const char* prefix, unsigned code, int digits) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, code);
    out += buf;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The C1 controls U+0080..U+009F arrive as the UTF-8 pairs C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        // In C2 80..C2 9F the second byte equals the code point, so C2 85 is written \x85 and both
        // bytes are consumed.
        escape("\\x", next, 2);
        ++i;
        continue;
      }
    }
    // A lone surrogate U+D800..U+DFFF of a NameArgument: ED A0..BF 80..BF.
    if (c == 0xED && i + 2 < text.size()) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (second >= 0xA0 && second <= 0xBF && third >= 0x80 && third <= 0xBF) {
        escape("\\u", 0xD000u | ((second & 0x3Fu) << 6) | (third & 0x3Fu), 4);
        i += 2;
        continue;
      }
    }
    // Every other byte, multi-byte characters included, is left to the core's per-byte quoting.
    append_double_quoted_byte(out, text[i]);
  }
  out += '"';
  return out;
}

template <>
NameArgument from_python<NameArgument>(PyObject* o) {
  if (!PyUnicode_Check(o)) throw_cannot_convert(o, "str");
  // surrogatepass writes a lone surrogate as its three bytes instead of failing the encode.
  Ref utf8 = Ref::checked(PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass"));
  char* data = nullptr;
  Py_ssize_t length = 0;
  // data points into utf8's storage, so it is copied into the string before utf8 is released.
  if (PyBytes_AsStringAndSize(utf8.get(), &data, &length) < 0) throw_error_already_set();
  return NameArgument{std::string(data, static_cast<size_t>(length))};
}

std::string shape_text(const std::vector<uint64_t>& shape) {
  std::string out = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += shape[i] == DYNAMIC ? std::string("None") : std::to_string(shape[i]);
  }
  // A single extent needs a trailing comma, as in Python: (3,). An empty shape gives ().
  if (shape.size() == 1) out += ',';
  return out + ')';
}

}  // namespace quilix::py
