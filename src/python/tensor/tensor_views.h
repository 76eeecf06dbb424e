// Component views and the host-readability check that every operation
// handing out a tensor's bytes runs first.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/descriptor/buffer_handle.h"
#include "core/descriptor/element_type.h"
#include "python/bind/bind.h"

namespace quilix::py {

// The alignment a row declares for memory it did not allocate: the lowest
// set bit of the address, capped at a page; 1 for an empty buffer.
uint32_t natural_alignment(const void* address, uint64_t length);

// The alignment memory at `address` really has, up to what a row declares:
// `declared` when the address is a multiple of it (or there are no bytes),
// else the lowest set bit of the address. A row carried over to other
// memory, or a capsule's promise about a pointer, states this.
uint32_t alignment_held(uint32_t declared, const void* address, uint64_t length);

// UnsupportedError when some row declares a sync mode other than
// producer_synced: its bytes are only valid after a device event that this
// binding cannot wait on. `operation` names the caller in the message
// ("buffer()", "a component view").
void check_buffers_host_readable(std::span<const BufferHandle> rows, const char* operation);

// A new row-major Tensor of `shape` and `element_type` over buffer `index`
// of `parent` (a Tensor), borrowing the parent's store without copying and
// keeping the parent alive. Refuses a store shorter than the view's elements
// need.
Ref make_component_view(PyObject* parent, uint64_t index, std::vector<uint64_t> shape,
                        ElementType element_type);

}  // namespace quilix::py
