// The Tensor record and the one way every builder turns a record into a
// Python object.
#pragma once

#include <span>
#include <vector>

#include "core/descriptor/descriptor.h"
#include "python/bind/bind.h"
#include "python/tensor/buffer.h"
#include "python/values/device.h"

namespace quilix::py {

// Fields in declaration order. Invariants: the buffer table has exactly
// 1 + aux_buffers.size() rows (row 0 describes `buffer`); the layout is never
// the composite layout; nothing changes after construction.
struct TensorRecord {
  TensorDescriptor descriptor;
  std::vector<BufferStore> aux_buffers;  // buffer indices 1, 2, ...
  Ref dtype;                             // a Dtype object
  Ref device;                            // a Device object
  BufferStore buffer;                    // buffer index 0

  // The descriptor is taken by reference: a record is large, and taking it by
  // value would move it twice.
  TensorRecord(TensorDescriptor&& d, std::vector<BufferStore> aux, Ref dt, Ref dev,
               BufferStore main)
      : descriptor(std::move(d)),
        aux_buffers(std::move(aux)),
        dtype(std::move(dt)),
        device(std::move(dev)),
        buffer(std::move(main)) {}
  TensorRecord(const TensorDescriptor& d, std::vector<BufferStore> aux, Ref dt, Ref dev,
               BufferStore main)
      : TensorRecord(TensorDescriptor(d), std::move(aux), std::move(dt), std::move(dev),
                     std::move(main)) {}
  TensorRecord(TensorRecord&&) noexcept = default;
  TensorRecord& operator=(TensorRecord&&) noexcept = default;
  ~TensorRecord();  // releases in the documented order

  // The store of buffer `index`, or nullptr past the end.
  const BufferStore* store(size_t index) const {
    if (index == 0) return &buffer;
    return index - 1 < aux_buffers.size() ? &aux_buffers[index - 1] : nullptr;
  }

  // Views of every buffer, buffer 0 first, for writers that send the bytes
  // where they lie. The stores never change, so the views hold for as long
  // as the tensor does. Raises as check_host_can_read does, so no writer is
  // handed bytes the host cannot read.
  std::vector<std::span<const uint8_t>> buffer_views() const;
};

// Raises UnsupportedError, naming the device, when a producer placed the
// tensor's bytes on a device the host cannot read: any device but the cpu,
// unless its memory class is host_pinned or unified (a private kind or
// class promises nothing). Every path that reads, copies or writes a
// tensor's bytes asks this first; hand-offs that pass the memory on with its
// device do not. Bytes this module holds are host memory whatever their
// label, and always pass.
void check_host_can_read(const TensorRecord& record);

PyTypeObject* tensor_type();
// A new Tensor object holding `record`.
Ref create_tensor_object(TensorRecord&& record);
// The same with the record built in place from its parts: a record built
// first and moved in is torn down a second time as an empty shell, over a
// tenth of what a read of many small tensors spends on each.
Ref create_tensor_object(TensorDescriptor&& descriptor, std::vector<BufferStore> aux, Ref dtype,
                         Ref device, BufferStore main);
// The record of a Tensor object (checked by the caller with is_tensor).
const TensorRecord& tensor_record(PyObject* tensor);
inline bool is_tensor(PyObject* o) { return is_instance(o, tensor_type()); }

// The buffer plan for a record whose descriptor and buffers come from
// outside (a capsule, a caller's arrays): `sizes` are the lengths of the
// buffers held, buffer 0 first. Raises what the Tensor constructor raises
// for the same refusal (BufferError for a buffer too short, otherwise
// InvalidDescriptorError), so no consumer reading by the descriptor runs
// past a buffer. The file and stream readers apply the plan themselves.
void check_buffer_plan(const TensorDescriptor& d, std::span<const uint64_t> sizes);

// One buffer-table row for a buffer of `size` bytes on `device`: alignment
// 64, or 1 for an empty buffer. A cpu row with a sync mode other than
// producer_synced raises BufferError "invalid buffer parameters: ...".
BufferHandle make_buffer_row(uint64_t size, const DeviceValue& device, SyncMode sync_mode);

}  // namespace quilix::py
