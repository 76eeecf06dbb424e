// Pieces shared by the layout classes: the object shape (every layout object
// is a PyBox<TensorLayout>, the concrete classes add no fields), the type
// getters of the fourteen classes, and the tuple builder their getters use.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/descriptor/layout.h"
#include "python/bind/bind.h"
#include "python/bind/quoting.h"
#include "python/layout/layout.h"

namespace quilix::py::layout_internal {

using LayoutObject = PyBox<TensorLayout>;

// The value a layout object holds, as its own kind. Getters and methods are
// only reachable through their own class, so the kind always matches; a
// mismatch is a broken invariant, not a user error.
template <class T>
const T& held(PyObject* self) {
  const T* value = unbox<TensorLayout>(self).get_if<T>();
  if (!value) throw std::logic_error("layout object holds a value of another kind");
  return *value;
}
template <class T>
const T& held(LayoutObject* self) {
  return held<T>(reinterpret_cast<PyObject*>(self));
}

// A new object of `type` holding `value`.
Ref new_layout(PyTypeObject* type, TensorLayout value);

// The type objects, created on first use.
PyTypeObject* row_major_layout_type();
PyTypeObject* col_major_layout_type();
PyTypeObject* strided_layout_type();
PyTypeObject* tiled_layout_type();
PyTypeObject* morton_layout_type();
PyTypeObject* hilbert_layout_type();
PyTypeObject* coo_layout_type();
PyTypeObject* csr_layout_type();
PyTypeObject* csc_layout_type();
PyTypeObject* csf_layout_type();
PyTypeObject* block_paged_layout_type();
PyTypeObject* composite_layout_type();
PyTypeObject* private_extension_layout_type();
PyTypeObject* unknown_layout_type();

// A new tuple of Python ints.
template <class V>
Ref int_tuple(const V& values) {
  return tuple_from(values.size(), [&](size_t i) { return to_python(values[i]); });
}

}  // namespace quilix::py::layout_internal

// Defines the PyType_Spec and type cell `prefix##_cell` of one concrete class. Every
// class shares the base's object shape and adds its constructor, text form,
// getters and methods (tables that end with an empty row).
#define QLX_LAYOUT_TYPE(prefix, class_name, doc, new_fn, repr_fn, getters, methods)         \
  PyType_Slot prefix##_slots[] = {                                                          \
      {Py_tp_doc, const_cast<char*>(doc)},                                                  \
      {Py_tp_new, ::quilix::py::slot_new<new_fn>()},                                        \
      {Py_tp_repr, ::quilix::py::slot_unary<repr_fn>()},                                    \
      {Py_tp_getset, getters},                                                              \
      {Py_tp_methods, methods},                                                             \
      {0, nullptr},                                                                         \
  };                                                                                        \
  PyType_Spec prefix##_spec = {"builtins." class_name,                                      \
                               sizeof(::quilix::py::layout_internal::LayoutObject), 0,      \
                               ::quilix::py::kValueClassFlags, prefix##_slots};             \
  ::quilix::py::TypeCell prefix##_cell(&prefix##_spec, &::quilix::py::layout_type);
