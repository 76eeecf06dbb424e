// The read-only surface of a Tensor: getters for what the descriptor
// declares, the sections turned back into objects, and component views, new
// tensors that borrow one buffer of a parent without copying.
#include "python/tensor/tensor_views.h"

#include <string>
#include <utility>

#include "core/descriptor/shape_math.h"
#include "core/invariant.h"
#include "python/bind/errors.h"
#include "python/bind/quoting.h"
#include "python/interop/capsule.h"
#include "python/interop/dlpack.h"
#include "python/interop/scipy.h"
#include "python/tensor/buffer.h"
#include "python/interop/torch.h"
#include "python/layout/layout.h"
#include "python/tensor/tensor.h"
#include "python/tensor/tensor_internal.h"
#include "python/values/descriptor.h"
#include "python/values/device.h"
#include "python/values/dtype.h"

namespace quilix::py {

using tensor_internal::is_sparse_matrix_layout;
using tensor_internal::sparse_nnz;
using tensor_internal::TensorObject;
using tensor_internal::TensorValue;

namespace {

// The parent's device with device_id 0, as a view reports it.
DeviceValue view_device(const TensorRecord& parent) {
  // Starts from a default DeviceValue and fills it from the parent's Device object when that
  // decodes; otherwise it takes the kind and memory class from the first buffer row. A parent with
  // neither keeps the defaults. Whichever branch runs, the id is then forced to 0, so a view of a
  // tensor on device 3 reports device_id 0.
  DeviceValue device;
  if (auto held = device_from_object(parent.device.get())) {
    device = *held;
  } else if (!parent.descriptor.buffers().empty()) {
    device.kind = parent.descriptor.buffers().front().device;
    device.memory_class = parent.descriptor.buffers().front().memory_class;
  }
  device.device_id = 0;
  return device;
}

}  // namespace

// Takes the alignment address_alignment reports for the address, with 4096 passed as the cap. An
// empty buffer gives 1 whatever its address, since there are no bytes whose alignment matters.
uint32_t natural_alignment(const void* address, uint64_t length) {
  constexpr uint64_t kMaxAlignment = 4096;
  if (length == 0) return 1;
  return static_cast<uint32_t>(address_alignment(address, kMaxAlignment));
}

// Measures the address against the declared alignment as the cap. An empty buffer keeps its
// declared value unchanged, because its address is not checked.
uint32_t alignment_held(uint32_t declared, const void* address, uint64_t length) {
  if (length == 0) return declared;
  return static_cast<uint32_t>(address_alignment(address, declared));
}

// Every row must declare ProducerSynced; the first that does not throws, naming its index. An
// empty span passes. The whole tensor is refused even when only one buffer is asked for, because
// every row is checked.
void check_buffers_host_readable(std::span<const BufferHandle> rows, const char* operation) {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].sync_mode == SyncMode::ProducerSynced) continue;
    throw_error(unsupported_error(),
                std::string(operation) + " cannot hand out the bytes of buffer " +
                    std::to_string(i) + ": it declares sync_mode '" +
                    sync_mode_name(rows[i].sync_mode) +
                    "', so a consumer must wait on the producer's device event first, and this "
                    "binding cannot. Relay the tensor instead \u2014 __quilix__ and "
                    "StreamWriter.write pass it on unchanged.");
  }
}

// Builds a one-buffer, row-major tensor over buffer `index` of `parent`, with the given shape and
// element type. It reads the parent under the shared borrow, checks sync modes, finds the store,
// and builds and checks a descriptor. It then checks that the store is long enough and wraps the
// parent's memory without copying it.
Ref make_component_view(PyObject* parent, uint64_t index, std::vector<uint64_t> shape,
                        ElementType element_type) {
  const TensorValue& value = tensor_internal::tensor_value(parent);
  BorrowFlag::Shared borrow(value.borrow);
  const TensorRecord& record = value.record;
  check_buffers_host_readable(record.descriptor.buffers(), "a component view");

  // A null store means `index` names no buffer. The message counts the buffers as the main one
  // plus the aux buffers.
  const BufferStore* store = record.store(index);
  if (!store) {
    throw_error(invalid_descriptor_error(),
                "tensor has no buffer at index " + std::to_string(index) + "; it has " +
                    std::to_string(1 + record.aux_buffers.size()));
  }
  const DeviceValue device = view_device(record);
  // The row describes the whole store, not just the bytes the view's shape needs, so the view's
  // buffer() reaches the full store.
  BufferHandle row;
  row.byte_size = store->length();
  row.alignment = natural_alignment(store->data(), store->length());
  row.device = device.kind;
  // The view declares ProducerSynced, which check_buffers_host_readable accepts, so views of views
  // pass that check.
  row.sync_mode = SyncMode::ProducerSynced;
  row.memory_class = device.memory_class;
  // The minimum is enforced only for non-empty stores: an empty store's natural alignment is 1 and
  // would otherwise always fail.
  if (store->length() > 0 && row.alignment < MIN_BUFFER_ALIGNMENT)
    throw_buffer_parameters_error(CoreError::AlignmentBelowMinimum(row.alignment,
                                                                   MIN_BUFFER_ALIGNMENT));

  // `shape` is moved into assemble on the next line, so this copy keeps the extents for the size
  // check and its message.
  const std::vector<uint64_t> view_shape = shape;
  auto descriptor = TensorDescriptor::assemble(1, 0, element_type, std::move(shape), 0,
                                               RowMajorLayout{}, {row}, std::nullopt,
                                               std::nullopt, std::nullopt, std::nullopt);
  // A rejected descriptor becomes a Python error carrying the core error, prefixed with this text.
  if (!descriptor.ok()) throw_core_error(descriptor.error(), "invalid tensor descriptor: ");

  // A capsule's rows may declare more bytes than its producer hands over,
  // and buffer() sizes its view by the row: the view must not reach past
  // the memory.
  const uint64_t needed =
      element_bytes(element_type, std::nullopt, saturating_product(view_shape));
  // saturating_product keeps an overflowing element count from wrapping to a small one. Example: a
  // values view of nnz=10 float32 needs 40 bytes, so a 32-byte store throws buffer_error here.
  if (store->length() < needed) {
    throw_error(buffer_error(), "buffer " + std::to_string(index) + " is " +
                                    std::to_string(store->length()) +
                                    " bytes, too short for a view of shape " +
                                    tuple_text(view_shape) + " of " +
                                    element_type.canonical_name() + ", which needs " +
                                    std::to_string(needed));
  }

  // A fresh Dtype, equal to the interned one: a view owns its objects.
  Ref dtype = new_dtype_object(element_type);
  // The Device object is built from view_device's value, so it carries device_id 0 rather than the
  // parent's id.
  Ref device_object_ref = device_object(device);
  // The borrowed store holds a reference to `parent`, so the parent outlives the view that reads
  // its memory. The read-only flag is carried over, and the next line carries the producer-placed
  // flag.
  BufferStore borrowed = BufferStore::Borrowed(Ref::borrow(parent), store->data(),
                                               store->length(), store->read_only());
  if (store->placed_by_producer()) borrowed.mark_placed_by_producer();
  // Passing no aux buffers gives the view a buffer_count of 1, with the borrowed store as its main
  // buffer.
  return create_tensor_object(TensorRecord(std::move(descriptor).value(), {}, std::move(dtype),
                                           std::move(device_object_ref), std::move(borrowed)));
}

namespace {

// Every getter reads under the shared borrow.
struct Reading {
  // Members initialize in declaration order: `value` first, then the shared borrow on its flag,
  // then `record`. The borrow is held for as long as the Reading lives.
  explicit Reading(TensorObject* self)
      : value(self->value), borrow(self->value.borrow), record(self->value.record) {}
  const TensorValue& value;
  BorrowFlag::Shared borrow;
  const TensorRecord& record;
  const TensorDescriptor& d() const { return record.descriptor; }
};

// A TensorObject pointer is the Python object itself, so handing it to make_component_view needs
// only a cast.
PyObject* as_object(TensorObject* self) { return reinterpret_cast<PyObject*>(self); }

// Raising AttributeError means hasattr() is False for a sparse-only attribute on a tensor of
// another layout; the message names the layout.
[[noreturn]] void no_such_attribute(const char* attribute, const TensorLayout& layout) {
  throw_error(PyExc_AttributeError, std::string("'Tensor' object has no attribute '") +
                                        attribute + "'; this is a " + layout.name() + " tensor");
}

// The extent a compressed pointer array is indexed by, plus one; a DYNAMIC
// extent has no such length.
uint64_t pointer_count(const std::vector<uint64_t>& shape, size_t axis, const char* attribute,
                       const char* format) {
  // DYNAMIC marks an extent with no fixed value, so no pointer array length follows from it; the
  // error names the axis and the format.
  if (shape[axis] == DYNAMIC) {
    throw_error(invalid_descriptor_error(),
                std::string(attribute) + " needs a static shape[" + std::to_string(axis) +
                    "], but this " + format + " tensor's shape[" + std::to_string(axis) +
                    "] is dynamic (None)");
  }
  // One pointer per row or column plus a closing one: a CSR shape [4, 6] gives a row_ptr of 5
  // entries.
  return shape[axis] + 1;
}

// Every index and pointer view is typed uint64, whatever the value dtype.
const ElementType kIndexType = ElementKind::Uint64;

// ---------------------------------------------------------------------------
// Getters

Ref get_dtype(TensorObject* self) {
  // Returns the record's own Dtype object, so every access gives the same object.
  Reading r(self);
  return r.record.dtype;
}

Ref get_device(TensorObject* self) {
  Reading r(self);
  return r.record.device;
}

Ref get_shape(TensorObject* self) {
  Reading r(self);
  return shape_object(r.d().shape());
}

Ref get_ndim(TensorObject* self) {
  Reading r(self);
  return to_python(r.d().rank());
}

Ref get_size(TensorObject* self) {
  Reading r(self);
  return size_object(r.d().shape());
}

Ref get_buffer_count(TensorObject* self) {
  Reading r(self);
  // The count includes the main buffer, so a dense tensor with no aux buffers reports 1.
  return to_python(uint64_t{1} + r.record.aux_buffers.size());
}

Ref get_buffer_handles(TensorObject* self) {
  Reading r(self);
  return buffer_handles_tuple(r.d(), r.record.device);
}

Ref get_layout(TensorObject* self) {
  Reading r(self);
  return layout_to_object(r.d().layout());
}

Ref get_descriptor(TensorObject* self) {
  Reading r(self);
  return descriptor_object(r.d());
}

Ref get_quantization(TensorObject* self) {
  Reading r(self);
  return quantization_getter(r.d());
}

Ref get_statistics(TensorObject* self) {
  Reading r(self);
  return statistics_getter(r.d());
}

Ref get_shard(TensorObject* self) {
  Reading r(self);
  return shard_getter(r.d());
}

Ref get_extension_type(TensorObject* self) {
  Reading r(self);
  return extension_type_getter(r.d());
}

Ref get_nnz(TensorObject* self) {
  Reading r(self);
  const TensorLayout& layout = r.d().layout();
  // Only COO, CSR and CSC carry nnz, which is why sparse_nnz is safe to call below.
  if (!is_sparse_matrix_layout(layout.kind())) no_such_attribute("nnz", layout);
  return to_python(sparse_nnz(layout));
}

// The shape and type are copied out in a block, so this getter's shared borrow ends before
// make_component_view takes its own on the same flag.
Ref get_values(TensorObject* self) {
  std::vector<uint64_t> shape;
  ElementType type;
  {
    Reading r(self);
    const TensorLayout& layout = r.d().layout();
    if (!is_sparse_matrix_layout(layout.kind())) no_such_attribute("values", layout);
    // Values are buffer 0, one element per stored entry: shape [nnz] of the tensor's own element
    // type.
    shape = {sparse_nnz(layout)};
    type = r.d().element_type();
  }
  return make_component_view(as_object(self), 0, std::move(shape), type);
}

Ref get_indices(TensorObject* self) {
  std::vector<uint64_t> shape;
  {
    Reading r(self);
    const TensorLayout& layout = r.d().layout();
    if (layout.kind() != LayoutKind::Coo) no_such_attribute("indices", layout);
    // One row of coordinates per stored entry. A COO tensor with nnz 3 and rank 2 gives shape [3,
    // 2], which needs 48 bytes from buffer 1.
    shape = {layout.get_if<CooLayout>()->nnz, r.d().rank()};
  }
  return make_component_view(as_object(self), 1, std::move(shape), kIndexType);
}

// A CSR or CSC index view: the minor indices (buffer 1) or the pointers
// (buffer 2).
template <LayoutKind Kind>
Ref compressed_view(TensorObject* self, const char* attribute, uint64_t index) {
  // Buffer 1 gives the nnz minor indices. Any other index gives the pointer array over axis 0 for
  // CSR, one per row, or over axis 1 for CSC, one per column.
  std::vector<uint64_t> shape;
  {
    Reading r(self);
    const TensorLayout& layout = r.d().layout();
    if (layout.kind() != Kind) no_such_attribute(attribute, layout);
    if (index == 1) {
      shape = {sparse_nnz(layout)};
    } else {
      const bool csr = Kind == LayoutKind::Csr;
      // Example: a CSC tensor of shape [4, 6] uses axis 1, so col_ptr has 7 entries.
      const size_t axis = csr ? 0 : 1;
      // Every door holds a CSR or CSC layout to rank 2.
      if (QLX_NEVER(r.d().rank() <= axis))
        throw_error(invalid_descriptor_error(),
                    csr ? "CSR tensor shape must have at least 1 dimension"
                        : "CSC tensor shape must have at least 2 dimensions");
      shape = {pointer_count(r.d().shape(), axis, attribute, csr ? "CSR" : "CSC")};
    }
  }
  // The index is passed through unchanged, so buffer 1 or 2 of the parent backs the view.
  return make_component_view(as_object(self), index, std::move(shape), kIndexType);
}

Ref get_col_indices(TensorObject* self) {
  return compressed_view<LayoutKind::Csr>(self, "col_indices", 1);
}
Ref get_row_ptr(TensorObject* self) { return compressed_view<LayoutKind::Csr>(self, "row_ptr", 2); }
Ref get_row_indices(TensorObject* self) {
  return compressed_view<LayoutKind::Csc>(self, "row_indices", 1);
}
Ref get_col_ptr(TensorObject* self) { return compressed_view<LayoutKind::Csc>(self, "col_ptr", 2); }

// Always raises NotImplementedError, whatever the tensor.
Ref get_T(TensorObject*) {
  throw_error(PyExc_NotImplementedError, "Tensor.T is not yet implemented");
}

// ---------------------------------------------------------------------------
// Methods

Ref buffer_method(TensorObject* self, CallArgs call) {
  // Accepts exactly one argument, named index.
  Args a("buffer", call, {"index"}, 1, 1);
  const auto index = a.get<uint64_t>(0);
  uint64_t byte_size = 0;
  {
    Reading r(self);
    const auto& rows = r.d().buffers();
    // Sync modes are checked before the index, so an unsynced tensor is refused even for an index
    // that names no buffer.
    check_buffers_host_readable(rows, "buffer()");
    if (index >= rows.size())
      throw_error(PyExc_IndexError, "no buffer at index " + std::to_string(index) +
                                        "; this tensor has " +
                                        std::to_string(1 + r.record.aux_buffers.size()));
    // The size comes from the declared row, not the store. make_component_view then refuses a
    // store shorter than the row, such as a 64-byte store under a row of 100.
    byte_size = rows[index].byte_size;
  }
  // The result is a flat uint8 view of byte_size elements over the same memory.
  return make_component_view(as_object(self), index, {byte_size}, ElementKind::Uint8);
}

}  // namespace

namespace tensor_internal {

// Python scans this table until the kGetterEnd sentinel, so every entry must come before it. The
// layout and descriptor entries build new objects on each access, while dtype and device return
// the tensor's own.
PyGetSetDef g_tensor_getters[] = {
    getter<&get_dtype>("dtype", "The element type (the tensor's own Dtype object)."),
    getter<&get_device>("device", "The device of the buffers (the tensor's own Device object)."),
    getter<&get_shape>("shape", "A tuple of extents, None for a dynamic extent."),
    getter<&get_ndim>("ndim", "The number of extents."),
    getter<&get_size>("size",
                      "The number of elements; None when an extent is dynamic or the count "
                      "exceeds 64 bits."),
    getter<&get_buffer_count>("buffer_count", "The number of buffers, the main one included."),
    getter<&get_buffer_handles>("buffer_handles", "One BufferHandle per buffer, in index order."),
    getter<&get_layout>("layout", "The layout, as a new Layout object on every access."),
    getter<&get_descriptor>("descriptor", "A new Descriptor holding a copy of the descriptor."),
    getter<&get_quantization>("quantization", "The quantization scheme, or None."),
    getter<&get_statistics>("statistics", "The Statistics section, or None."),
    getter<&get_shard>("shard", "The Shard section, or None."),
    getter<&get_extension_type>("extension_type", "The ExtensionType section, or None."),
    getter<&get_nnz>("nnz", "The number of stored elements of a COO, CSR or CSC tensor."),
    getter<&get_values>("values",
                        "The stored values of a COO, CSR or CSC tensor (a view of buffer 0)."),
    getter<&get_indices>("indices", "The [nnz, ndim] uint64 coordinates of a COO tensor."),
    getter<&get_col_indices>("col_indices", "The uint64 column indices of a CSR tensor."),
    getter<&get_row_ptr>("row_ptr", "The uint64 row pointers of a CSR tensor."),
    getter<&get_row_indices>("row_indices", "The uint64 row indices of a CSC tensor."),
    getter<&get_col_ptr>("col_ptr", "The uint64 column pointers of a CSC tensor."),
    getter<&get_T>("T", "Not implemented."),
    kGetterEnd,
};

// Python scans this table until the kMethodEnd sentinel. Each entry pairs a handler with a
// docstring whose first line gives the signature that Python's introspection reads.
PyMethodDef g_tensor_methods[] = {
    method<&buffer_method>("buffer",
                           "buffer($self, index)\n--\n\n"
                           "A uint8 view of buffer `index` (0 is the main buffer), sharing its "
                           "memory."),
    method<&tensor_dlpack>(
        "__dlpack__",
        "__dlpack__($self, *, stream=None, max_version=None, dl_device=None, copy=None)\n--\n\n"
        "A DLPack capsule over the main buffer: \"dltensor_versioned\" when max_version is\n"
        "(1, 0) or above, the legacy \"dltensor\" otherwise. copy=True exports a private\n"
        "copy; a dl_device other than the tensor's own raises BufferError.\n"
        "\n"
        "A device other than cpu is exported only for memory a producer handed in\n"
        "through from_quilix. Memory quilix holds itself (read by load or StreamReader,\n"
        "built by Tensor(...) or the creation functions) is host memory whatever the\n"
        "tensor's device says, and its export raises BufferError.\n"
        "\n"
        "What a consumer does with the capsule is up to the consumer. PyTorch's\n"
        "torch.from_dlpack(t) takes every capsule it is given: it ignores the read-only\n"
        "flag and ends the process on negative strides. Tensor.to_torch() refuses those\n"
        "with BufferError before PyTorch sees them."),
    method<&tensor_dlpack_device>("__dlpack_device__",
                                  "__dlpack_device__($self)\n--\n\n"
                                  "(DLPack device type, device_id) of the tensor's memory.\n"
                                  "\n"
                                  "BufferError where __dlpack__ refuses the device: a tensor\n"
                                  "whose memory quilix holds in host memory under another\n"
                                  "device's label has no DLPack device."),
    method<&tensor_array>("__array__",
                          "__array__($self, dtype=None, copy=None)\n--\n\n"
                          "A NumPy array sharing the main buffer; cast when dtype asks for\n"
                          "another type, copied when copy=True."),
    method<&tensor_to_torch>("to_torch",
                             "to_torch($self)\n--\n\n"
                             "A PyTorch tensor sharing the main buffer, through DLPack.\n"
                             "\n"
                             "BufferError where __dlpack__ refuses the device, and for\n"
                             "what PyTorch cannot share safely: read-only\n"
                             "memory (PyTorch has no read-only tensors), negative strides and\n"
                             "strides that reach past a 64-bit size (its import would end the\n"
                             "process)."),
    method<&tensor_to_scipy>("to_scipy",
                             "to_scipy($self)\n--\n\n"
                             "Convert a CSR or CSC tensor to the matching `scipy.sparse` matrix\n"
                             "(zero-copy where possible).\n"
                             "\n"
                             "SciPy indexes with the arrays it is given as they are, and a file or a\n"
                             "caller may hold any values in them (load, StreamReader and the\n"
                             "constructor check the buffers' sizes, not their contents), so they are\n"
                             "checked here first, in one pass over the tensor's memory: both extents\n"
                             "known and below 2^63, pointers that start at 0, never decrease and never\n"
                             "pass nnz, and every index below the other extent. A tensor that breaks\n"
                             "one raises InvalidDescriptorError naming the first bad entry."),
    method<&tensor_quilix>("__quilix__",
                           "__quilix__($self, stream=None)\n--\n\n"
                           "A 'quilix_tensor' capsule carrying the full descriptor and every "
                           "buffer without copying; stream is accepted and ignored."),
    kMethodEnd,
};

}  // namespace tensor_internal
}  // namespace quilix::py
