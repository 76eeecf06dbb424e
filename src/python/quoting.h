// How values are written into messages and text forms, so that every class
// shows a name, a byte or a flag the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quilix::py {

// The text between double quotes, with a backslash before a double quote or a
// backslash and escapes for control characters, so a message shows exactly
// the name that was given.
std::string quoted(std::string_view text);

// "0x0B": two upper-case hexadecimal digits.
std::string hex_byte(uint8_t b);

// Python's spelling of a bool: "True" or "False".
inline const char* bool_text(bool v) { return v ? "True" : "False"; }

}  // namespace quilix::py
