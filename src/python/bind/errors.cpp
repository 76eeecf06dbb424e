/*
 * Defines the module's seven exception types. Each is created on first use by its own getter and
 * kept for the life of the process. exception_cell makes the type and stores it in the getter's
 * static cell. throw_core_error picks the type for a CoreError's kind through
 * core_error_python_exception and exception_type, then raises prefix plus the error's message
 * through throw_error. The two other raising helpers fix the type or the prefix and send
 * everything through the same path.
 */
#include "python/bind/errors.h"

#include <stdexcept>

namespace quilix::py {
namespace {

// qualified_name is the dotted name the type reports, such as "quilix.BufferError"; doc becomes
// its docstring.
struct ExceptionSpec {
  const char* qualified_name;
  const char* doc;
};

// Creation runs with the interpreter lock held, but a collection during it
// can run finalizers and so switch threads: whichever type is stored first
// is the only one ever handed out.
PyObject* exception_cell(PyObject*& cell, const ExceptionSpec& spec, PyObject* base) {
  if (!cell) {
    PyObject* made = PyErr_NewExceptionWithDoc(spec.qualified_name, spec.doc, base, nullptr);
    if (!made) {
      // The pending Python error is dropped so that the failure travels only as the C++ exception
      // below, with no stale interpreter error left set.
      PyErr_Clear();
      throw std::runtime_error("Failed to initialize new exception type.");
    }
    // made is a new reference, so a type that lost the race is released here and every caller
    // keeps receiving the first one stored.
    if (!cell)
      cell = made;
    else
      Py_DECREF(made);
  }
  return cell;
}

}  // namespace

// Each expansion gives its getter its own function-local cell and spec. The name is joined at
// compile time, so "quilix." "FileError" becomes "quilix.FileError".
#define QLX_EXCEPTION(getter, name, base, doc)                        \
  PyObject* getter() {                                                \
    static PyObject* cell = nullptr;                                  \
    static const ExceptionSpec spec{"quilix." name, doc};             \
    return exception_cell(cell, spec, base);                          \
  }

// The bases set what a Python except clause catches: ValueError covers the first three types,
// OSError covers FileError and StreamError.
QLX_EXCEPTION(invalid_descriptor_error, "InvalidDescriptorError", PyExc_ValueError,
              "A tensor descriptor failed validation.")
QLX_EXCEPTION(buffer_error, "BufferError", PyExc_ValueError,
              "A buffer's size or alignment is wrong.\n\n"
              "Distinct from the built-in BufferError, which the DLPack protocol uses for "
              "element types it cannot represent.")
QLX_EXCEPTION(copy_required_error, "CopyRequiredError", PyExc_ValueError,
              "copy=False was passed but a copy is required (for example a cast), after the "
              "NumPy 2.0 __array__ convention.")
QLX_EXCEPTION(unsupported_error, "UnsupportedError", PyExc_NotImplementedError,
              "An element type, memory layout, device combination or platform capability is not "
              "supported by this version.")
QLX_EXCEPTION(internal_error, "InternalError", PyExc_RuntimeError,
              "An unexpected internal fault caught by the binding layer; please report it.")
QLX_EXCEPTION(file_error, "FileError", PyExc_OSError,
              "A file-level failure of load or save: file not found, permission denied, corrupt "
              "container, unexpected end of file.")
QLX_EXCEPTION(stream_error, "StreamError", PyExc_OSError,
              "A framing failure of the stream reader or writer: a frame corrupted mid-stream, an "
              "unexpected end of the stream.")
#undef QLX_EXCEPTION

namespace {

// Only two kinds have their own case; any other value of the enum falls out of the switch and gets
// InvalidDescriptorError.
PyObject* exception_type(PythonException exception) {
  switch (exception) {
    case PythonException::InvalidDescriptorError:
      return invalid_descriptor_error();
    case PythonException::BufferError:
      return buffer_error();
  }
  return invalid_descriptor_error();
}

}  // namespace

// The prefix comes first and the core's message follows unchanged, so "invalid shape: " plus the
// core's text yields "invalid shape: <text>".
void throw_core_error(const CoreError& error, std::string_view prefix) {
  std::string text(prefix);
  text += error.message();
  throw_error(exception_type(core_error_python_exception(error.kind())), text);
}

// The type is BufferError whatever the error's kind, unlike throw_core_error.
void throw_buffer_parameters_error(const CoreError& error) {
  throw_error(buffer_error(), "invalid buffer parameters: " + error.message());
}

void decode_error_to_exception(const CoreError& error) {
  throw_core_error(error, "failed to decode descriptor: ");
}

}  // namespace quilix::py
