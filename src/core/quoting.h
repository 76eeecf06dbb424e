// A name or text as the format core and the container code print it.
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

}  // namespace quilix
