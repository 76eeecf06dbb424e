#include "python/io/bridge.h"

#include <utility>

#include "python/bind/errors.h"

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

SignalWatch::SignalWatch()
    : check_([this] {
        // Asked with the lock let go or held alike; the handlers run only
        // on the main thread, where any raise is ours to keep until the
        // call returns.
        PyGILState_STATE state = PyGILState_Ensure();
        const bool raised = PyErr_CheckSignals() < 0;
        // The first raise ends the call; the runtime asks no more after it.
        if (raised && !type_) PyErr_Fetch(&type_, &value_, &traceback_);
        PyErr_Clear();
        PyGILState_Release(state);
        return raised;
      }) {}

SignalWatch::~SignalWatch() {
  // Kept but never raised: an internal fault unwound the call instead.
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

void SignalWatch::raise_pending() {
  if (!type_) return;
  PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                std::exchange(traceback_, nullptr));
  throw_error_already_set();
}

}  // namespace quilix::py
