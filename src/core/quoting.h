// Names, texts and integer tuples as the format core and the container code
// print them.
#pragma once

#include <string>
#include <string_view>

namespace quilix {

// The bytes between double quotes, with a backslash before a double quote or
// a backslash, \t \r \n for those controls and \xhh for the other C0
// controls and DEL; every other byte, UTF-8 included, prints as it is.
std::string double_quoted(std::string_view text);

// Appends one byte the way double_quoted shows it, for quoting styles that
// escape more.
void append_double_quoted_byte(std::string& out, char c);

// Python's tuple text of integers, as messages show a shape or strides:
// "()", "(5,)", "(4, -1, 0)".
template <class V>
std::string tuple_text(const V& values) {
  std::string out = "(";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(values[i]);
  }
  if (values.size() == 1) out += ',';
  out += ')';
  return out;
}

}  // namespace quilix
