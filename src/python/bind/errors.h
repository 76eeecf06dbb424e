// The module's seven exception types and the rule that turns a CoreError
// into a Python exception.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "python/bind/bind.h"

namespace quilix::py {

// Each returns the process-wide type, creating it on first use.
PyObject* invalid_descriptor_error();
PyObject* buffer_error();
PyObject* copy_required_error();
PyObject* unsupported_error();
PyObject* internal_error();
PyObject* file_error();
PyObject* stream_error();

// Raises prefix + the error's text as the exception its kind's row names:
// InvalidDescriptorError, or BufferError for a buffer too short.
[[noreturn]] void throw_core_error(const CoreError& error, std::string_view prefix = {});
// Raises BufferError "invalid buffer parameters: " + the error's text, for
// errors about a buffer the caller supplied.
[[noreturn]] void throw_buffer_parameters_error(const CoreError& error);

// throw_core_error with the decode prefix.
[[noreturn]] void decode_error_to_exception(const CoreError& error);

// Unwraps a Result or raises its error through throw_core_error with prefix.
template <class R>
auto value_or_raise(R&& result, std::string_view prefix = {}) {
  if (!result.ok()) throw_core_error(result.error(), prefix);
  return std::forward<R>(result).value();
}

}  // namespace quilix::py
