// The Python face of an element type: the frozen class Dtype, the submodule
// quilix.dtype with its 26 interned objects, buffer_size_bytes, and the
// process-wide registry from wire tag to interned object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/descriptor/element_type.h"
#include "python/bind/bind.h"

namespace quilix::py {

PyTypeObject* dtype_type();

// The Dtype object for an element type: the interned object of a named type
// once the registry exists, otherwise (an extension type, or before the
// module is first initialised) a fresh object. Fresh and interned objects of
// one type are equal and hash alike, so never compare them by identity.
Ref dtype_object(ElementType type);
// A new object even for a named type: what objects rebuilt from decoded
// bytes hold, equal to the interned one but never identical to it.
Ref new_dtype_object(ElementType type);

// The element type a Dtype object holds; nullopt when `o` is not a Dtype.
std::optional<ElementType> dtype_from_object(PyObject* o);

// "quilix.float32", "quilix.dtype.int4" or "quilix.Dtype.from_tag(0xF3)":
// an expression that yields an equal object.
std::string format_dtype_repr(ElementType type);

// Argument conversion for Args::get<ElementType>: a Dtype object, anything
// else is a TypeError.
template <>
ElementType from_python<ElementType>(PyObject* o);

}  // namespace quilix::py
