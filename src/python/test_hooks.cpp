// Compiled only when QUILIX_TEST_HOOKS is on: lets the Python tests drive the
// internal-fault boundary, which no real operation should ever reach.
#ifdef QUILIX_TEST_HOOKS
#include <stdexcept>

#include "python/registry.h"

namespace quilix::py {
namespace {

Ref raise_internal_fault(PyObject*, PyObject* args, PyObject* kwargs) {
  Args a("_test_raise_internal_fault", args, kwargs, {"what"}, 1, 1);
  auto what = a.get<std::string>(0);
  if (what == "bad_alloc") throw std::bad_alloc();
  if (what == "other") throw 42;
  throw std::logic_error(what);
}

PyMethodDef g_hooks[] = {
    method<&raise_internal_fault>("_test_raise_internal_fault",
                                  "Throws a C++ exception inside a Python-called function."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void register_test_hooks(PyObject* module) {
  // Kept out of __all__: set as a plain attribute.
  Ref module_name = Ref::checked(PyModule_GetNameObject(module));
  for (PyMethodDef* def = g_hooks; def->ml_name; ++def) {
    Ref fn = Ref::checked(PyCFunction_NewEx(def, module, module_name.get()));
    check_status(PyObject_SetAttrString(module, def->ml_name, fn.get()));
  }
}

}  // namespace quilix::py
#endif
