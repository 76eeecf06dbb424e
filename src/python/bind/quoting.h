// How values are written into messages and text forms, so that every class
// shows a name, a byte or a flag the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/hex.h"
#include "core/quoting.h"
#include "python/bind/bind.h"

namespace quilix::py {

// A str argument as Python messages show it: between double quotes, with
// Python's escapes for what would not print as itself (a backslash before a
// double quote or a backslash, \n \r \t, \xhh for the other C0 and C1
// controls and DEL, \uXXXX for a lone surrogate), so a message shows exactly
// the name that was given. `text` is UTF-8, surrogates as surrogatepass
// bytes.
std::string python_quoted(std::string_view text);

// A str argument that names one of a fixed set of choices. Every str
// converts, one holding a lone surrogate too (kept as its surrogatepass
// bytes, which match no choice), so that a name nothing can match is refused
// by the caller's own message rather than by the UTF-8 codec; python_quoted()
// shows such a surrogate as \ud800. Anything but a str fails the conversion.
struct NameArgument {
  std::string text;
};
template <>
NameArgument from_python<NameArgument>(PyObject* o);

// "0x0B": two upper-case hexadecimal digits, as the core's messages write a
// byte.
using ::quilix::hex_byte;

// Python's spelling of a bool: "True" or "False".
inline const char* bool_text(bool v) { return v ? "True" : "False"; }

// Python's tuple text of integers, shared with the core's messages.
using ::quilix::tuple_text;

// The tuple text of a shape with None for a dynamic extent: "(None, 2)",
// "(3,)".
std::string shape_text(const std::vector<uint64_t>& shape);

}  // namespace quilix::py
