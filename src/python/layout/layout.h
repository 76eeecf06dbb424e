// The Python face of layouts: the base class Layout, its fourteen concrete
// classes (one per TensorLayout kind), and the only two crossings between a
// TensorLayout value and a Python object.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/descriptor/buffer_plan.h"
#include "core/descriptor/layout.h"
#include "python/bind/bind.h"

namespace quilix::py {

// The base class Layout: not instantiable from Python.
PyTypeObject* layout_type();

// The concrete class of a layout kind.
PyTypeObject* layout_class(LayoutKind kind);

// is_dense_layout and layout_buffer_count come from the buffer plan.
using ::quilix::is_dense_layout;
using ::quilix::layout_buffer_count;

// A new object of the class of the value's kind, holding a copy of it.
Ref layout_to_object(const TensorLayout& layout);

// A copy of the value held by a Layout instance; TypeError
// "layout must be a quilix.Layout instance (e.g. quilix.CsrLayout(nnz=4)),
// got <type name>" for any other object.
TensorLayout layout_from_object(PyObject* o);

// A composition rule from its name and, for an overlay, the name of its
// combine operation (absent otherwise); ValueError for a name that is not
// accepted or a combine operation where it does not belong.
CompositionRule parse_composition_rule(std::string_view rule,
                                       std::optional<std::string_view> combine_op);

}  // namespace quilix::py
