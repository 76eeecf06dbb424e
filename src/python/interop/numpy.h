// NumPy arrays as tensors: the typestr table, the reader of an array-like's
// __array_interface__, and the one routine every array import ends in
// (from_numpy directly; from_torch, from_dlpack and asarray after turning
// their argument into a NumPy array).
//
// NumPy is never imported to load the module; these routines only read what
// the array offers and import NumPy where a call really needs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/element_type.h"
#include "python/bind/bind.h"
#include "python/tensor/buffer.h"
#include "python/tensor/tensor.h"

namespace quilix::py {

// The element type of a NumPy typestr ("<f4", "|u1", "|b1"), or nullopt
// when the format has no equivalent (big-endian, float128, datetimes,
// structured and string types, malformed sizes).
std::optional<ElementType> parse_numpy_typestr(std::string_view text);

// What an array-like's __array_interface__ says, checked against itself:
// `nbytes` equals the elements the shape and typestr describe, the elements
// fill that run of bytes from `address` (no strides other than C-contiguous
// ones), and the address is not NULL when bytes are to be read. So reading
// `nbytes` bytes at `address` stays inside the array's memory.
struct ArrayData {
  const uint8_t* address = nullptr;
  uint64_t nbytes = 0;
  ElementType element_type;
  std::string typestr;
  std::vector<uint64_t> shape;
  bool read_only = false;
  // The __array_interface__ dict the address came from (general road only).
  // The memory may belong to it rather than to the object: a NumPy scalar
  // hands out a temporary array held only by the dict's "__ref" entry.
  Ref interface;
};

// array.flags["C_CONTIGUOUS"] as a bool (a Python or NumPy bool); errors of
// the accesses and the conversion propagate.
bool c_contiguous_flag(PyObject* array);

// Reads obj.__array_interface__ ("typestr", "shape", "strides", "data") and
// obj.nbytes. Raises UnsupportedError "NumPy dtype '{}' has no Quilix
// equivalent" for a typestr without an equivalent, UnsupportedError
// "expected dtype {}, got '{}'" when `expected` is given and differs,
// UnsupportedError for strides that are not C-contiguous, and BufferError
// for an interface whose extents, nbytes and address disagree. Errors of
// the attribute and item accesses propagate unchanged.
ArrayData read_array_interface(PyObject* obj, std::optional<ElementType> expected = std::nullopt);

// The store of an array's bytes under the copy rule, `owner` (consumed)
// keeping borrowed memory alive and `what` naming the source in a
// CopyRequiredError. NumPy bools hold one byte per element while the bool
// element type is bit-packed: they are packed into an owned copy (copy=False
// refuses with CopyRequiredError), so the store of a bool array is
// ceil(n / 8) bytes long. Every other type is borrowed or copied as it is;
// a borrowed store keeps the interface dict alive beside `owner`.
BufferStore array_data_store(const ArrayData& data, Ref owner, CopyMode copy,
                             std::string_view what);

// The tensor record for a C-contiguous NumPy array (or any object with
// flags["C_CONTIGUOUS"], __array_interface__ and nbytes): one row-major
// buffer, borrowed when 64-byte aligned and the copy rule allows it.
TensorRecord tensor_from_numpy(PyObject* array, CopyMode copy);

// Imports numpy and returns numpy_from_dlpack(x, function) turned into a
// tensor record by tensor_from_numpy; the borrowed store keeps the array,
// and through it the producer's memory, alive. With `as`, the items are the
// bits of that type, one NumPy has no dtype for, under an integer type of
// the same width (bfloat16 memory seen as int16): every check and the copy
// rule as for the array itself, and the tensor's element type is `as`.
TensorRecord tensor_from_dlpack_via_numpy(PyObject* x, CopyMode copy, const char* function,
                                          std::optional<ElementType> as = std::nullopt);

// numpy.from_dlpack(x): a NumPy array over a DLPack producer's memory. What
// NumPy has no array for is refused first, naming `function`:
// UnsupportedError for memory the host cannot read and for element types
// NumPy lacks, InvalidDescriptorError for a rank above 64, BufferError for a
// malformed record or a return of __dlpack__ that is no DLPack capsule.
Ref numpy_from_dlpack(PyObject* x, const char* function);

// The `copy` keyword of the importers: None, or a Python or NumPy bool.
CopyMode copy_argument(const Args& args, size_t index);

}  // namespace quilix::py
