#include "python/io/bridge.h"

#include "python/errors.h"

namespace quilix::py {

std::string path_from_python(PyObject* o, const char* param) {
  return with_param_note(param, [&] {
    if (!PyUnicode_Check(o)) throw_cannot_convert(o, "str");
    // In the file system's encoding, with the bytes it could not decode
    // (held as lone surrogates) restored, as the interpreter's own file
    // functions do: every name os.listdir hands out opens its file.
    Ref encoded = Ref::checked(PyUnicode_EncodeFSDefault(o));
    char* data = nullptr;
    Py_ssize_t length = 0;
    check_status(PyBytes_AsStringAndSize(encoded.get(), &data, &length));
    std::string path(data, static_cast<size_t>(length));
    if (path.find('\0') != std::string::npos) throw_error(PyExc_ValueError, "embedded null byte");
    return path;
  });
}

io::Runtime build_stream_runtime() {
  auto runtime = io::Runtime::build();
  if (!runtime.ok())
    throw_error(file_error(), "failed to start the stream runtime: " + runtime.error().message());
  return std::move(runtime).value();
}

}  // namespace quilix::py
