/*
 * Finds peer Python modules only when a call needs them. numpy is imported once and then cached;
 * imported_module only looks the name up among loaded modules and never imports; import_or_hint
 * turns an ImportError into one carrying a hint, with the original error as its cause.
 */
#include "python/interop/modules.h"

namespace quilix::py {

Ref numpy_module() {
  // Held for the process once imported, like the interpreter holds it.
  static PyObject* cached = nullptr;
  // A failed import leaves cached null, so a later call tries again.
  if (!cached) cached = check(PyImport_ImportModule("numpy"));
  return Ref::borrow(cached);
}

Ref imported_module(const char* name) {
  Ref key = Ref::checked(PyUnicode_FromString(name));
  Ref module = Ref::steal(PyImport_GetModule(key.get()));
  // A null result with no error set just means the module has not been imported.
  if (!module && PyErr_Occurred()) throw_error_already_set();
  if (module.get() == Py_None) return Ref();
  return module;
}

Ref attribute(PyObject* o, const char* name) { return Ref::checked(PyObject_GetAttrString(o, name)); }

bool is_true(PyObject* o) {
  const int truth = PyObject_IsTrue(o);
  if (truth < 0) throw_error_already_set();
  return truth != 0;
}

Ref import_or_hint(const char* name, const char* hint) {
  PyObject* module = PyImport_ImportModule(name);
  if (module) return Ref::steal(module);
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw_error_already_set();
  PyObject *type = nullptr, *cause = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &cause, &traceback);
  PyErr_NormalizeException(&type, &cause, &traceback);
  Ref held_type = Ref::steal(type), held_cause = Ref::steal(cause);
  Ref held_traceback = Ref::steal(traceback);
  // The traceback goes onto the normalized cause, so the chained error still shows where the
  // original import failed.
  if (held_traceback) PyException_SetTraceback(held_cause.get(), held_traceback.get());
  Ref error = Ref::checked(PyObject_CallFunction(PyExc_ImportError, "s", hint));
  PyException_SetCause(error.get(), held_cause.release());  // steals the cause
  PyErr_SetObject(PyExc_ImportError, error.get());
  throw_error_already_set();
}

}  // namespace quilix::py
