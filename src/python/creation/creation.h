// What every function that makes a new tensor shares: the readers of the
// dtype and device arguments, the refusal of element types a constructor
// cannot fill, the element count and buffer size of a shape, and the common
// tail that turns a filled buffer into a Tensor object.
#pragma once

#include <cstdint>
#include <vector>

#include "core/descriptor/element_type.h"
#include "python/bind/bind.h"
#include "python/tensor/buffer.h"
#include "python/values/device.h"

namespace quilix::py {

// The dtype argument: absent or None gives float64; a Dtype gives its type;
// anything else raises InvalidDescriptorError "dtype must be a
// quilix.Dtype, got <type name>".
ElementType extract_dtype_arg(PyObject* dtype);

// The thirteen tier-1 types, complex64 and complex128: the types tensor
// constructors fill, and the ones NumPy and SciPy conversions take.
bool is_tier1_or_complex(const ElementType& type);

// Raises UnsupportedError "dtype '<name>' is a Tier 2 type and is not
// supported by tensor constructors" for every type outside
// is_tier1_or_complex.
void reject_tier2_dtype(const ElementType& type);

// The device argument: absent or None gives cpu, standard memory; a Device
// gives its kind and memory class (raw bytes of private values kept); its
// device_id is never taken, a new tensor's is always 0. Anything else
// raises InvalidDescriptorError "device must be a quilix.Device".
DeviceValue extract_device_arg(PyObject* device);

// The number of elements a new buffer holds for `shape`: 0 when an extent
// is DYNAMIC or 0. A count that does not fit in 64 bits raises MemoryError.
uint64_t shape_element_count(const std::vector<uint64_t>& shape);

// The packed byte size of `count` elements of a constructor element type;
// MemoryError when it is larger than any buffer can be.
uint64_t new_buffer_size(const ElementType& type, uint64_t count,
                         const std::vector<uint64_t>& shape);

// A new dense row-major Tensor over `store` (owned, filled): one buffer-table
// row of the store's length on `device` (producer_synced), a fresh Dtype and
// a fresh Device with device_id 0. A descriptor the core refuses raises
// InvalidDescriptorError "invalid tensor descriptor: ...".
Ref tensor_from_new_buffer(BufferStore store, const ElementType& type,
                           std::vector<uint64_t> shape, const DeviceValue& device);

// The creation functions of the module body: zeros, ones, full, empty,
// zeros_like, ones_like, full_like, empty_like, arange, linspace, eye.
void register_creation_functions(PyObject* module);

}  // namespace quilix::py
