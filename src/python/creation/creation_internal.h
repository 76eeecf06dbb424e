// What the creation functions and the sequences share beyond creation.h:
// one element's bytes, and owned buffers filled with a repeated element or
// with bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/descriptor/element_type.h"
#include "python/bind/bind.h"
#include "python/tensor/buffer.h"

namespace quilix::py::creation_internal {

// The little-endian bytes of one element of a constructor element type
// other than bool.
struct Element {
  std::array<uint8_t, 16> bytes{};
  size_t size = 0;

  void write_to(uint8_t* at) const { std::memcpy(at, bytes.data(), size); }
};

// One element of value v, narrowed to the type: floats rounded to nearest
// even, integers truncated toward zero and saturated at the type's range
// (NaN gives 0), complex types with v as the real part and 0 as the
// imaginary part.
Element generate_sequence(const ElementType& type, double v);

// A new owned store holding `element` n times.
BufferStore repeated_element(const Element& element, uint64_t n);

// A new owned store of n packed bools, all set or all clear.
BufferStore bool_bits(uint64_t n, bool value);

// The sequence functions, after the other creation functions: arange,
// linspace, eye.
void register_sequence_functions(PyObject* module);

}  // namespace quilix::py::creation_internal
