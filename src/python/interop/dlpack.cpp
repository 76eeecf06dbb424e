// Tensor.__dlpack__, __dlpack_device__ and __array__: the main buffer handed
// to DLPack consumers in the capsule form they ask for, and to NumPy
// through that export.
#include "python/interop/dlpack.h"

#include <atomic>
#include <cassert>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/descriptor/shape_math.h"
#include "python/bind/errors.h"
#include "python/bind/quoting.h"
#include "python/creation/creation.h"
#include "python/interop/numpy.h"
#include "python/layout/layout.h"
#include "python/tensor/tensor_internal.h"
#include "python/tensor/tensor_views.h"
#include "python/values/dtype.h"

namespace quilix::py {
namespace {

using namespace dlpack;

// The manager context of one exported capsule, with the shape and strides
// arrays behind it in the same allocation. It holds either a reference to
// the exporting Tensor (whose buffer the record points into) or, for a
// copy, the copy itself.
//
// Its memory is given up twice: by the deleter, which releases what the
// record holds, and by the end of the capsule object. It is freed by
// whichever comes last, and a second run of the deleter does nothing: a
// consumer may run the deleter while failing to take the capsule without
// having renamed it (PyTorch does, for a device it cannot handle), and the
// capsule's destructor then runs it again.
struct ExportContext {
  DLManagedTensorVersioned versioned{};
  DLManagedTensor legacy{};
  PyObject* owner = nullptr;
  BufferStore copy;
  std::atomic<int> holds{1};  // the deleter's, and the capsule's once made
  std::atomic<bool> deleted{false};

  int64_t* dims() { return reinterpret_cast<int64_t*>(this + 1); }

  static ExportContext* create(size_t rank) {
    void* raw = ::operator new(sizeof(ExportContext) + 2 * rank * sizeof(int64_t));
    return new (raw) ExportContext();
  }
  static void drop_hold(ExportContext* ctx) noexcept {
    if (ctx->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    ctx->~ExportContext();
    ::operator delete(ctx);
  }
  // The deleter: drops the reference to the tensor and frees a copy. A
  // consumer may run it on any thread, in any state of the interpreter lock.
  static void release(ExportContext* ctx) noexcept {
    if (ctx->deleted.exchange(true, std::memory_order_acq_rel)) return;
    PyObject* owner = std::exchange(ctx->owner, nullptr);
    ctx->copy.release();
    drop_hold(ctx);
    release_anywhere(owner);
  }
};

static_assert(alignof(ExportContext) >= alignof(int64_t) &&
              sizeof(ExportContext) % alignof(int64_t) == 0);

void versioned_deleter(DLManagedTensorVersioned* managed) {
  if (managed) ExportContext::release(static_cast<ExportContext*>(managed->manager_ctx));
}

void legacy_deleter(DLManagedTensor* managed) {
  if (managed) ExportContext::release(static_cast<ExportContext*>(managed->manager_ctx));
}

// A capsule nobody consumed still owns its record; a consumed one has been
// renamed and belongs to the consumer.
template <class Managed>
void capsule_destructor(PyObject* capsule, const char* name) {
  PreservedError preserved;
  auto* ctx = static_cast<ExportContext*>(PyCapsule_GetContext(capsule));
  if (PyCapsule_IsValid(capsule, name)) {
    auto* managed = static_cast<Managed*>(PyCapsule_GetPointer(capsule, name));
    if (managed && managed->deleter) managed->deleter(managed);
  }
  if (ctx) ExportContext::drop_hold(ctx);
}

void versioned_capsule_destructor(PyObject* capsule) {
  capsule_destructor<DLManagedTensorVersioned>(capsule, kVersionedName);
}

void legacy_capsule_destructor(PyObject* capsule) {
  capsule_destructor<DLManagedTensor>(capsule, kLegacyName);
}

std::optional<DLDataType> dlpack_dtype(const ElementType& type) {
  auto t = [](uint8_t code, uint8_t bits) { return DLDataType{code, bits, 1}; };
  switch (type.kind()) {
    case ElementKind::Float16: return t(kDLFloat, 16);
    case ElementKind::BFloat16: return t(kDLBfloat, 16);
    case ElementKind::Float32: return t(kDLFloat, 32);
    case ElementKind::Float64: return t(kDLFloat, 64);
    case ElementKind::Int8: return t(kDLInt, 8);
    case ElementKind::Int16: return t(kDLInt, 16);
    case ElementKind::Int32: return t(kDLInt, 32);
    case ElementKind::Int64: return t(kDLInt, 64);
    case ElementKind::Uint8: return t(kDLUInt, 8);
    case ElementKind::Uint16: return t(kDLUInt, 16);
    case ElementKind::Uint32: return t(kDLUInt, 32);
    case ElementKind::Uint64: return t(kDLUInt, 64);
    case ElementKind::Complex64: return t(kDLComplex, 64);
    case ElementKind::Complex128: return t(kDLComplex, 128);
    default: return std::nullopt;
  }
}

[[noreturn]] void refuse_device(const char* text) { throw_error(unsupported_error(), text); }

bool is_peer(const MemoryClass& m) { return !m.is_private() && m.index() == MemoryClass::Peer; }

// The tensor's Device value; every builder stores a Device.
DeviceValue tensor_device(const tensor_internal::TensorValue& value) {
  return from_python<DeviceValue>(value.record.device.get());
}

// The DLPack device of the tensor's main buffer. Memory this module read,
// made or borrowed from a host library is host memory whatever the tensor's
// label: handed on under a device type, it would have a consumer give a host
// pointer to device code. Only a producer's own placement keeps its label.
std::pair<int32_t, int32_t> export_device(const tensor_internal::TensorValue& value) {
  const DeviceValue device = tensor_device(value);
  if (!device.kind.is_cpu() && !value.record.buffer.placed_by_producer())
    throw_error(PyExc_BufferError,
                "cannot export a tensor on " + format_device_repr(device) +
                    " via DLPack: quilix holds its bytes in host memory, and a consumer would "
                    "take them for memory on that device \u2014 use __quilix__, which carries "
                    "the device label with the bytes");
  return dlpack_device(device);
}

// Tiled, Morton and Hilbert orders put elements where no strides reach
// them; a rank-0 tensor has one element wherever its order.
void check_strides_expressible(const TensorDescriptor& d) {
  switch (d.layout().kind()) {
    case LayoutKind::RowMajor:
    case LayoutKind::ColMajor:
    case LayoutKind::Strided:
      return;
    default:
      if (d.rank() > 0)
        throw_error(unsupported_error(),
                    "tensor layout cannot be expressed as DLPack strides (e.g. tiled, Morton); "
                    "use __quilix__ instead");
  }
}

// Element strides for the capsule: false for none (compact row-major).
bool fill_strides(const TensorDescriptor& d, int64_t* strides) {
  const TensorLayout& layout = d.layout();
  const auto& shape = d.shape();
  const size_t rank = shape.size();
  switch (layout.kind()) {
    case LayoutKind::RowMajor:
      return false;
    case LayoutKind::ColMajor: {
      if (rank == 0) return false;
      // check_extents has refused every shape whose nonzero extents
      // multiply past INT64_MAX, so these strides fit.
      [[maybe_unused]] const bool fits =
          dense_strides(shape, DenseOrder::ColMajor, std::span<int64_t>(strides, rank));
      assert(fits);
      return true;
    }
    case LayoutKind::Strided: {
      const auto& given = layout.get_if<StridedLayout>()->strides;
      for (size_t i = 0; i < rank && i < given.size(); ++i) strides[i] = given[i];
      return true;
    }
    default:
      check_strides_expressible(d);
      return true;
  }
}

// ---------------------------------------------------------------------------
// The parts of an export, in the order its refusals are met.

void check_sync_modes(const TensorDescriptor& d) {
  const auto& rows = d.buffers();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].sync_mode == SyncMode::ProducerSynced) continue;
    throw_error(PyExc_BufferError,
                "buffer " + std::to_string(i) + " declares sync_mode '" +
                    sync_mode_name(rows[i].sync_mode) +
                    "'; a consumer must wait on the producer's device event first, and this "
                    "binding cannot");
  }
}

void check_dense_layout(const TensorDescriptor& d) {
  if (is_dense_layout(d.layout().kind())) return;
  throw_error(PyExc_BufferError,
              std::string("cannot export a ") + d.layout().name() +
                  " tensor via DLPack; it has no single dense buffer \u2014 use __quilix__, or "
                  "export the component views individually");
}

DLDataType export_dtype(const ElementType& type) {
  if (auto dtype = dlpack_dtype(type)) return *dtype;
  throw_error(PyExc_BufferError,
              std::string("element type '") + type.canonical_name() +
                  "' cannot be represented in DLPack v1.0; bool is 1-bit packed in Quilix but "
                  "1-byte in DLPack \u2014 use __quilix__ instead");
}

void check_extents(const TensorDescriptor& d, const DLDataType& dtype) {
  for (uint64_t extent : d.shape()) {
    if (extent == DYNAMIC)
      throw_error(PyExc_BufferError, "cannot export a tensor of shape " + shape_text(d.shape()) +
                                         " via DLPack: a dynamic extent has no elements to "
                                         "hand over");
  }
  // Consumers size an array in signed 64 bits, leaving zero extents out of
  // the product; NumPy and PyTorch refuse anything larger, PyTorch only
  // after taking the capsule over and then freeing its record twice. Such a
  // shape can only describe an empty tensor (no buffer holds that much), so
  // it is refused here.
  uint64_t bytes = dtype.bits / 8;
  bool too_large = false;
  for (uint64_t extent : d.shape())
    if (extent != 0 && __builtin_mul_overflow(bytes, extent, &bytes)) too_large = true;
  if (too_large || bytes > static_cast<uint64_t>(INT64_MAX))
    throw_error(PyExc_BufferError, "cannot export a tensor of shape " + shape_text(d.shape()) +
                                       " via DLPack: its extents multiply past the signed "
                                       "64-bit sizes consumers compute with");
}

void check_legacy_can_carry(const DlpackRequest& request, const BufferStore& store) {
  if (request.versioned || request.copy || !store.read_only()) return;
  throw_error(PyExc_BufferError,
              "cannot export read-only memory through a legacy \"dltensor\" capsule, which "
              "cannot mark it read-only; ask for max_version=(1, 0) or copy=True");
}

// A context being filled: released, with whatever it holds, unless a
// capsule took it over.
struct PendingContext {
  explicit PendingContext(size_t rank) : ctx(ExportContext::create(rank)) {}
  ~PendingContext() {
    if (ctx) ExportContext::release(ctx);
  }
  PendingContext(const PendingContext&) = delete;
  PendingContext& operator=(const PendingContext&) = delete;

  ExportContext* ctx;
};

// The record's tensor but for its data address, with its shape and strides
// in the context's own arrays.
DLTensor describe(ExportContext& ctx, const TensorDescriptor& d, DLDevice device,
                  DLDataType dtype) {
  const size_t rank = d.rank();
  int64_t* shape = ctx.dims();
  int64_t* strides = shape + rank;
  for (size_t i = 0; i < rank; ++i) shape[i] = static_cast<int64_t>(d.shape()[i]);
  const bool has_strides = fill_strides(d, strides);
  DLTensor dl{};
  dl.device = device;
  dl.ndim = static_cast<int32_t>(rank);
  dl.dtype = dtype;
  dl.shape = shape;
  dl.strides = has_strides ? strides : nullptr;
  dl.byte_offset = 0;
  return dl;
}

// The capsule over the pending context, in the form asked for; from here on
// the capsule owns the context.
Ref wrap_in_capsule(PendingContext& pending, bool versioned, const DLTensor& dl, uint64_t flags) {
  ExportContext* ctx = pending.ctx;
  PyObject* capsule = nullptr;
  if (versioned) {
    ctx->versioned.version = DLPackVersion{1, 0};
    ctx->versioned.manager_ctx = ctx;
    ctx->versioned.deleter = &versioned_deleter;
    ctx->versioned.flags = flags;
    ctx->versioned.dl_tensor = dl;
    capsule = PyCapsule_New(&ctx->versioned, kVersionedName, &versioned_capsule_destructor);
  } else {
    ctx->legacy.dl_tensor = dl;
    ctx->legacy.manager_ctx = ctx;
    ctx->legacy.deleter = &legacy_deleter;
    capsule = PyCapsule_New(&ctx->legacy, kLegacyName, &legacy_capsule_destructor);
  }
  if (!capsule) {
    PyErr_Clear();
    throw_error(PyExc_MemoryError, "failed to create DLPack capsule");
  }
  pending.ctx = nullptr;
  Ref owned = Ref::steal(capsule);
  ctx->holds.fetch_add(1, std::memory_order_relaxed);
  // Cannot fail on the capsule just made; if it did, the capsule's end
  // would not give its hold up, and the context would stay allocated.
  if (PyCapsule_SetContext(capsule, ctx) != 0) PyErr_Clear();
  return owned;
}

// The two ints of max_version (major, minor) or dl_device (type, id).
std::pair<int64_t, int64_t> int_pair(PyObject* o, const char* what) {
  if (!PyTuple_Check(o) || PyTuple_Size(o) != 2)
    throw_error(PyExc_TypeError, std::string(what) + " must be a tuple of two ints or None, got '" +
                                     type_name(o) + "'");
  return {from_python<int64_t>(PyTuple_GetItem(o, 0)), from_python<int64_t>(PyTuple_GetItem(o, 1))};
}

std::string device_text(const std::pair<int64_t, int64_t>& d) {
  return "(" + std::to_string(d.first) + ", " + std::to_string(d.second) + ")";
}

// The copy argument's truth when given: True or False as compared with ==;
// a failing comparison counts as neither.
bool argument_equals(PyObject* o, PyObject* constant) {
  if (!o) return false;
  const int r = PyObject_RichCompareBool(o, constant, Py_EQ);
  if (r < 0) PyErr_Clear();
  return r > 0;
}

// `d` with `rows` for its buffer table, every other part as it is.
TensorDescriptor with_buffer_rows(const TensorDescriptor& d, std::vector<BufferHandle> rows) {
  auto assembled = TensorDescriptor::assemble(
      d.version_major(), d.version_minor(), d.element_type(), d.shape(), d.byte_offset(),
      d.layout(), std::move(rows), d.quantization(), d.shard(), d.statistics(),
      d.extension_type());
  if (assembled.ok() && d.member_role()) assembled = assembled->with_member_role(*d.member_role());
  if (!assembled.ok()) throw_core_error(assembled.error(), "invalid descriptor: ");
  return std::move(assembled).value();
}

}  // namespace

std::pair<int32_t, int32_t> dlpack_device(const DeviceValue& device) {
  const MemoryClass m = device.memory_class;
  const bool named_class = !m.is_private();
  int32_t type = kDLCPU;
  if (device.kind.is_private())
    refuse_device("private device tags have no DLPack mapping; use __quilix__ instead");
  switch (device.kind.index()) {
    case DeviceKind::Cpu:
      type = kDLCPU;
      break;
    case DeviceKind::Cuda:
      if (!named_class || m.index() == MemoryClass::Peer)
        refuse_device("CUDA PEER/Private memory has no DLPack equivalent; use __quilix__ instead");
      type = m.index() == MemoryClass::HostPinned ? kDLCUDAHost
             : m.index() == MemoryClass::Unified  ? kDLCUDAManaged
                                                  : kDLCUDA;
      break;
    case DeviceKind::Rocm:
      if (!named_class || (m.index() != MemoryClass::Standard && m.index() != MemoryClass::HostPinned))
        refuse_device(
            "ROCm UNIFIED/PEER/Private memory has no DLPack equivalent; use __quilix__ instead");
      type = m.index() == MemoryClass::HostPinned ? kDLROCMHost : kDLROCM;
      break;
    case DeviceKind::Metal:
      type = kDLMetal;
      break;
    case DeviceKind::Vulkan:
      if (is_peer(m))
        refuse_device("Vulkan PEER memory has no DLPack equivalent; use __quilix__ instead");
      type = kDLVulkan;
      break;
    case DeviceKind::Webgpu:
      type = kDLWebGPU;
      break;
    case DeviceKind::Hexagon:
      type = kDLHexagon;
      break;
    case DeviceKind::LevelZero:
      if (is_peer(m))
        refuse_device("Level Zero PEER memory has no DLPack equivalent; use __quilix__ instead");
      type = kDLOneAPI;
      break;
    case DeviceKind::OpenCl:
      type = kDLOpenCL;
      break;
    default:
      refuse_device("private device tags have no DLPack mapping; use __quilix__ instead");
  }
  return {type, device.device_id};
}

Ref export_dlpack(PyObject* tensor, const DlpackRequest& request) {
  const auto& value = tensor_internal::tensor_value(tensor);
  BorrowFlag::Shared borrow(value.borrow);
  const TensorDescriptor& d = value.record.descriptor;
  const BufferStore& store = value.record.buffer;

  check_sync_modes(d);
  check_dense_layout(d);
  const auto device =
      request.to_host ? std::pair<int32_t, int32_t>{kDLCPU, 0} : export_device(value);
  const DLDataType dtype = export_dtype(d.element_type());
  check_extents(d, dtype);
  check_legacy_can_carry(request, store);

  PendingContext pending(d.rank());
  ExportContext& ctx = *pending.ctx;
  DLTensor dl = describe(ctx, d, DLDevice{device.first, device.second}, dtype);
  const uint8_t* base = store.data();
  if (request.copy) {
    check_host_can_read(value.record);
    // The copy lies in host memory whatever the tensor's device: under that
    // device's label a consumer would hand a host pointer to device code.
    if (device.first != kDLCPU)
      throw_error(PyExc_BufferError,
                  "cannot copy a tensor on " + format_device_repr(tensor_device(value)) +
                      " via DLPack: the copy would lie in host memory, not on that device; ask "
                      "for dl_device=(1, 0) to take it as host memory");
    ctx.copy = copy_to_aligned(store.data(), store.length());
    base = ctx.copy.data();
  } else {
    ctx.owner = Py_NewRef(tensor);
  }
  // The descriptor's byte offset is where the elements start inside the
  // buffer; consumers get that address itself, with a DLPack offset of 0.
  dl.data = const_cast<uint8_t*>(base) + d.byte_offset();
  const uint64_t flags = request.copy ? kFlagIsCopied : store.read_only() ? kFlagReadOnly : 0;
  return wrap_in_capsule(pending, request.versioned, dl, flags);
}

TensorRecord tensor_from_tensor(PyObject* tensor, CopyMode copy) {
  const auto& value = tensor_internal::tensor_value(tensor);
  BorrowFlag::Shared borrow(value.borrow);
  const TensorRecord& source = value.record;
  const TensorDescriptor& d = source.descriptor;
  // What the export refuses is refused here too, in the same order: the
  // shortcut only leaves out the trip through NumPy.
  check_sync_modes(d);
  check_dense_layout(d);
  const DeviceValue device = tensor_device(value);
  export_device(value);
  check_extents(d, export_dtype(d.element_type()));
  check_strides_expressible(d);
  bool copies = copy_rule_copies(source.buffer.data(), source.buffer.length(), copy);
  for (const BufferStore& store : source.aux_buffers)
    copies = copies || copy_rule_copies(store.data(), store.length(), copy);
  if (copies) check_host_can_read(source);
  // Each buffer stays where it lies, so it keeps its placement and its row;
  // a copy is memory this module holds, and its row states the alignment
  // the copy has.
  std::vector<BufferHandle> rows = d.buffers();
  bool moved = false;
  auto take = [&](size_t index, const BufferStore& store) {
    BufferStore taken = borrow_or_copy_foreign(store.data(), store.length(), Ref::borrow(tensor),
                                               copy, "tensor", store.read_only());
    if (store.placed_by_producer()) taken.mark_placed_by_producer();
    if (!taken.is_borrowed()) {
      uint32_t& alignment = rows[index].alignment;
      const uint32_t held = alignment_held(alignment, taken.data(), taken.length());
      moved = moved || held != alignment;
      alignment = held;
    }
    return taken;
  };
  BufferStore main = take(0, source.buffer);
  std::vector<BufferStore> aux;
  aux.reserve(source.aux_buffers.size());
  for (size_t i = 0; i < source.aux_buffers.size(); ++i)
    aux.push_back(take(i + 1, source.aux_buffers[i]));
  return TensorRecord(moved ? with_buffer_rows(d, std::move(rows)) : d, std::move(aux),
                      new_dtype_object(d.element_type()), device_object(device),
                      std::move(main));
}

Ref tensor_dlpack(PyObject* self, CallArgs call) {
  enum : size_t { kStream, kMaxVersion, kDlDevice, kCopy };
  Args a("__dlpack__", call, {"stream", "max_version", "dl_device", "copy"}, 0, 0);
  DlpackRequest request;
  // Consumers that know DLPack 1.0 say so; everyone else gets the legacy
  // capsule, the only form they can read.
  request.versioned = a.present(kMaxVersion) &&
                      with_param_note("max_version", [&] { return int_pair(a[kMaxVersion], "max_version"); })
                              .first >= 1;
  request.copy = a.opt<bool>(kCopy).value_or(false);
  if (a.present(kDlDevice)) {
    const auto wanted = with_param_note("dl_device", [&] { return int_pair(a[kDlDevice], "dl_device"); });
    // A copy is made in host memory, so it can go to the host from anywhere
    // the host can read.
    request.to_host = request.copy && wanted == std::pair<int64_t, int64_t>{kDLCPU, 0};
    if (request.to_host) return export_dlpack(self, request);
    std::pair<int64_t, int64_t> own;
    {
      const auto& value = tensor_internal::tensor_value(self);
      BorrowFlag::Shared borrow(value.borrow);
      own = export_device(value);
    }
    if (wanted != own)
      throw_error(PyExc_BufferError, "cannot export to DLPack device " + device_text(wanted) +
                                         ": the tensor is on " + device_text(own) +
                                         " and this binding does not copy across devices");
  }
  return export_dlpack(self, request);
}

Ref tensor_dlpack_device(PyObject* self) {
  const auto& value = tensor_internal::tensor_value(self);
  BorrowFlag::Shared borrow(value.borrow);
  const auto device = export_device(value);
  return tuple_from(2, [&](size_t i) { return to_python(i == 0 ? device.first : device.second); });
}

Ref tensor_array(PyObject* self, CallArgs call) {
  Args a("__array__", call, {"dtype", "copy"}, 2, 0);
  {
    const auto& value = tensor_internal::tensor_value(self);
    BorrowFlag::Shared borrow(value.borrow);
    const TensorDescriptor& d = value.record.descriptor;
    check_buffers_host_readable(d.buffers(), "__array__");
    if (!is_dense_layout(d.layout().kind())) {
      throw_error(unsupported_error(),
                  std::string("cannot convert a ") + d.layout().name() +
                      " tensor to a NumPy array; it has no dense element buffer \u2014 use "
                      ".values / .indices, or .to_scipy() for a sparse matrix");
    }
    if (!tensor_device(value).kind.is_cpu())
      throw_error(unsupported_error(),
                  "__array__ requires a CPU tensor; non-CPU tensors cannot be converted to NumPy "
                  "without a device\u2192host copy");
    const ElementType type = d.element_type();
    if (type.kind() == ElementKind::Bool)
      throw_error(PyExc_BufferError,
                  "element type 'bool' cannot be represented in DLPack v1.0; use __quilix__ "
                  "instead");
    // bfloat16 goes out through DLPack, but NumPy cannot take it in.
    if (!is_tier1_or_complex(type) || type.kind() == ElementKind::BFloat16)
      throw_error(unsupported_error(), std::string("__array__ is not supported for '") +
                                           type.canonical_name() +
                                           "'; NumPy has no equivalent dtype");
  }
  Ref array = numpy_from_dlpack(self, "__array__");
  PyObject* copy = a.present(1) ? a[1] : nullptr;
  if (a.present(0)) {
    Ref array_dtype = Ref::checked(PyObject_GetAttrString(array.get(), "dtype"));
    const int same = PyObject_RichCompareBool(array_dtype.get(), a[0], Py_EQ);
    if (same < 0) throw_error_already_set();
    if (!same) {
      if (argument_equals(copy, Py_False))
        throw_error(copy_required_error(),
                    "copy=False was requested but a dtype cast is required; remove copy=False "
                    "or pass dtype=None to allow the cast");
      return Ref::checked(PyObject_CallMethod(array.get(), "astype", "O", a[0]));
    }
  }
  if (argument_equals(copy, Py_True))
    return Ref::checked(PyObject_CallMethod(array.get(), "copy", nullptr));
  return array;
}

}  // namespace quilix::py
