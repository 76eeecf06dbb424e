// The Python face of one buffer-table row: the frozen class BufferHandle,
// produced in whole tables by the tensor and descriptor getters and never
// constructed from Python, and the module constants MIN_BUFFER_ALIGNMENT and
// PAGE_ALIGNMENT registered with it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/descriptor/buffer_handle.h"
#include "python/bind/bind.h"

namespace quilix::py {

inline constexpr uint32_t kPageAlignment = 4096;

// What a BufferHandle object holds. The device is the Device object the
// handle was made with (shared with its producer); equality and hashing look
// only at the row.
struct BufferHandleValue {
  Ref device;
  BufferHandle row;
};

PyTypeObject* buffer_handle_type();

// A new handle holding a copy of `row` and a reference to `device`, which
// must be a Device object.
Ref buffer_handle_object(const BufferHandle& row, Ref device);

// A tuple of new handles, one per row in table order, all holding the same
// `device` object: the tensor's own Device for Tensor.buffer_handles, one
// Device built from row 0 for Descriptor.buffer_handles.
Ref buffer_handle_table(std::span<const BufferHandle> rows, const Ref& device);

// The row a handle holds; nullopt when `o` is not a BufferHandle.
std::optional<BufferHandle> buffer_handle_from_object(PyObject* o);

// The handle's process-independent hash: SipHash-1-3 under zero keys over
// byte_size, alignment, device kind (index, then the raw byte if private),
// sync mode index, memory class (index, then the raw byte if private).
uint64_t buffer_handle_hash(const BufferHandle& row);

}  // namespace quilix::py
