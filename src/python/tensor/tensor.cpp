// The Tensor record, the Python class and its constructor: argument
// handling, the default device, the core's buffer plan applied to the
// supplied buffers, and the one way every builder turns a record into a
// Python object.
#include "python/tensor/tensor.h"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/descriptor/buffer_plan.h"
#include "core/descriptor/shape_math.h"
#include "python/bind/errors.h"
#include "python/bind/quoting.h"
#include "python/bind/registry.h"
#include "python/bind/shape.h"
#include "python/layout/layout.h"
#include "python/tensor/tensor_internal.h"
#include "python/values/device.h"
#include "python/values/dtype.h"
#include "python/values/metadata.h"
#include "python/values/quantization.h"

namespace quilix::py {

using tensor_internal::TensorObject;
using tensor_internal::TensorValue;

// ---------------------------------------------------------------------------
// The record

TensorRecord::~TensorRecord() {
  // The documented order: descriptor, main store, further stores by index,
  // then the Dtype and Device references. A record may die on a thread
  // without the interpreter lock (inside an I/O operation), so every Python
  // reference goes through release_anywhere.
  { TensorDescriptor released = std::move(descriptor); }
  buffer.release();
  release_buffer_stores(aux_buffers);
  release_anywhere(dtype.release());
  release_anywhere(device.release());
}

namespace tensor_internal {

int TensorValue::traverse(visitproc visit, void* arg) const {
  Py_VISIT(record.dtype.get());
  Py_VISIT(record.device.get());
  Py_VISIT(record.buffer.base());
  for (const BufferStore& store : record.aux_buffers) Py_VISIT(store.base());
  return 0;
}

std::optional<std::vector<int64_t>> element_strides(const TensorLayout& layout,
                                                    const std::vector<uint64_t>& shape) {
  const size_t rank = shape.size();
  std::vector<int64_t> strides(rank);
  switch (layout.kind()) {
    case LayoutKind::Strided: {
      const auto& given = layout.get_if<StridedLayout>()->strides;
      if (given.size() != rank) return std::nullopt;
      return given;
    }
    case LayoutKind::RowMajor:
    case LayoutKind::ColMajor: {
      const DenseOrder order =
          layout.kind() == LayoutKind::RowMajor ? DenseOrder::RowMajor : DenseOrder::ColMajor;
      if (!dense_strides(shape, order, strides)) return std::nullopt;
      return strides;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace tensor_internal

namespace {

// A refusal of the buffer plan as the constructor words it: a caller short
// of a layout's buffers is told where the rest go.
void raise_plan_refusal(const Status& status) {
  if (status.ok()) return;
  const CoreError& error = status.error();
  if (error.kind() == CoreErrorKind::TooFewLayoutBuffers)
    throw_error(invalid_descriptor_error(), error.message() + "; pass the rest via aux_buffers=[...]");
  throw_core_error(error);
}

// Whether a tensor can close a reference cycle: only through a store's
// owner, or a Dtype or Device the collector tracks (ours never are).
bool may_close_cycle(const TensorRecord& r) {
  if (r.buffer.base() || PyObject_GC_IsTracked(r.dtype.get()) ||
      PyObject_GC_IsTracked(r.device.get()))
    return true;
  for (const BufferStore& store : r.aux_buffers)
    if (store.base()) return true;
  return false;
}

// A tensor that owns its memory is left out of garbage collection, as the
// interpreter leaves out tuples of plain values: it never changes, so it can
// never be part of a cycle, and tracked it would be walked by every
// collection while it lives. Reading a hundred thousand small tensors
// otherwise spends a tenth of its conversion, and more the more there are,
// in collections that free nothing.
Ref untracked_unless_cyclic(Ref tensor) {
  if (!may_close_cycle(tensor_internal::tensor_value(tensor.get()).record))
    PyObject_GC_UnTrack(tensor.get());
  return tensor;
}

// sys.modules["quilix.device"].cpu, looked up on every call so that a
// replaced submodule changes the default. The keys are interned once: this
// runs on every construction without a device.
Ref default_device() {
  static PyObject* key = nullptr;
  static PyObject* cpu_name = nullptr;
  if (!key) key = check(PyUnicode_InternFromString("quilix.device"));
  if (!cpu_name) cpu_name = check(PyUnicode_InternFromString("cpu"));
  PyObject* modules = PyImport_GetModuleDict();  // borrowed: what sys.modules holds
  // Held while its attribute is read: a module __getattr__ could drop it.
  Ref submodule = Ref::borrow(PyDict_GetItemWithError(modules, key));
  if (!submodule) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    throw_error_already_set();
  }
  Ref cpu = Ref::checked(PyObject_GetAttr(submodule.get(), cpu_name));
  if (!is_instance(cpu.get(), device_type()))
    throw_error(PyExc_TypeError,
                "quilix.device.cpu must be a 'Device' object, got '" + type_name(cpu.get()) + "'");
  return cpu;
}

BufferView read_buffer(PyObject* obj) {
  auto view = BufferView::acquire(obj);
  if (!view) throw_error(buffer_error(), "expected bytes, bytearray, or buffer-compatible object");
  return std::move(*view);
}

// The aux_buffers argument as a tuple of its items; a str or bytes-like
// object is refused, since its items are characters or ints, never buffers.
Ref aux_buffer_items(PyObject* o) {
  return with_param_note("aux_buffers", [&] {
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o))
      throw_error(PyExc_TypeError, "'" + type_name(o) +
                                       "' object cannot be converted to a sequence of buffers");
    return Ref::checked(PySequence_Tuple(o));
  });
}

// The constructor's arguments after their conversions. The conversions run
// first, in parameter order, so that a wrong type is reported as the
// conversion's own error naming the parameter before any value is judged.
struct TensorArguments {
  ElementType element_type;
  Ref dtype;
  ShapeItems shape;
  std::optional<DeviceValue> device;
  Ref aux_items;  // a tuple, or null when not given
  std::optional<Statistics> statistics;
  std::optional<Shard> shard;
  std::optional<ExtensionType> extension;
};

enum : size_t {
  kBuffer, kDtype, kShape, kDevice, kAux, kLayout, kQuantization, kStatistics, kShard, kExtensionType,
};

TensorArguments convert_arguments(const Args& a) {
  TensorArguments t;
  t.element_type = a.get<ElementType>(kDtype);
  t.dtype = Ref::borrow(a[kDtype]);
  t.shape = a.get<ShapeItems>(kShape);
  t.device = a.opt<DeviceValue>(kDevice);
  if (a.present(kAux)) t.aux_items = aux_buffer_items(a[kAux]);
  t.statistics = a.opt<Statistics>(kStatistics);
  t.shard = a.opt<Shard>(kShard);
  t.extension = a.opt<ExtensionType>(kExtensionType);
  return t;
}

// The given device object, or the default one, looked up now.
Ref device_argument(const Args& a, std::optional<DeviceValue>& value) {
  if (value) return Ref::borrow(a[kDevice]);
  Ref device = default_device();
  value = device_from_object(device.get());
  return device;
}

TensorLayout layout_argument(const Args& a) {
  if (!a.present(kLayout)) return RowMajorLayout{};
  TensorLayout layout = layout_from_object(a[kLayout]);
  if (layout.kind() == LayoutKind::Composite)
    throw_error(unsupported_error(),
                "a composite layout cannot be given to quilix.Tensor: a composite head owns "
                "no buffers, which this class cannot represent. Use quilix.Composite, which "
                "holds a head and its members together (ADR-036).");
  return layout;
}

// An extension dtype and its section come together or not at all.
void check_extension_section(const ElementType& type, const std::optional<ExtensionType>& extension) {
  if (type.is_extension() && !extension) {
    throw_error(invalid_descriptor_error(),
                "dtype " + hex_byte(type.raw_tag()) +
                    " is a private extension type, which must describe itself: pass "
                    "extension_type=quilix.ExtensionType(...)");
  }
  if (!type.is_extension() && extension) {
    throw_error(invalid_descriptor_error(),
                std::string("extension_type= was given but dtype ") + type.canonical_name() +
                    " is not a private extension type (tag 0xF0-0xFE); the section describes "
                    "the dtype and cannot stand alone");
  }
}

// Row 0 for the main buffer, then a row and an owned copy for each further
// buffer, copied as it is read: its export ends before the next one starts.
struct SuppliedBuffers {
  std::vector<BufferHandle> rows;
  std::vector<BufferStore> aux;
  std::vector<uint64_t> sizes;
};

SuppliedBuffers supplied_buffers(const BufferView& main, PyObject* aux_items, const DeviceValue& device) {
  SuppliedBuffers out;
  const size_t aux_count = aux_items ? static_cast<size_t>(PyTuple_Size(aux_items)) : 0;
  out.rows.reserve(1 + aux_count);
  out.sizes.reserve(1 + aux_count);
  out.aux.reserve(aux_count);
  out.rows.push_back(make_buffer_row(main.length(), device, SyncMode::ProducerSynced));
  out.sizes.push_back(main.length());
  for (size_t k = 0; k < aux_count; ++k) {
    auto view = BufferView::acquire(PyTuple_GetItem(aux_items, static_cast<Py_ssize_t>(k)));
    if (!view)
      throw_error(buffer_error(), "aux_buffers[" + std::to_string(k) +
                                      "]: expected bytes, bytearray, or a buffer-compatible object");
    out.rows.push_back(make_buffer_row(view->length(), device, SyncMode::ProducerSynced));
    out.sizes.push_back(view->length());
    out.aux.push_back(copy_to_aligned(view->data(), view->length()));
  }
  return out;
}

// The scheme's section, once its buffers are known to fit it.
std::optional<std::vector<uint8_t>> quantization_section(const Args& a, const TensorLayout& layout,
                                                         const std::vector<BufferHandle>& rows) {
  if (!a.present(kQuantization)) return std::nullopt;
  const QuantizationScheme scheme = quantization_from_object(a[kQuantization]);
  raise_plan_refusal(check_quantization_buffers(layout, scheme, rows));
  return scheme.encode();
}

// The steps run in a fixed order, and each refusal is the first one in that
// order: callers (and tests) rely on which of several faults is reported.
// The cheap checks of single arguments come before anything is copied; the
// size checks need the buffers' lengths; the main buffer, usually the
// largest, is copied last, once nothing can refuse it any more.
Ref tensor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Args a("Tensor", args, kwargs,
         {"buffer", "dtype", "shape", "device", "aux_buffers", "layout", "quantization", "statistics", "shard",
          "extension_type"},
         4, 3);
  TensorArguments t = convert_arguments(a);
  Ref device = device_argument(a, t.device);
  std::vector<uint64_t> shape = parse_shape(t.shape);
  TensorLayout layout = layout_argument(a);
  // Held exported until it is copied last.
  BufferView main = read_buffer(a[kBuffer]);
  check_extension_section(t.element_type, t.extension);
  // The dense rule runs before the further buffers are read, so a short
  // main buffer is reported without copying any of them.
  raise_plan_refusal(check_dense_buffer(t.element_type, t.extension, shape, layout, 0, main.length()));
  SuppliedBuffers buffers = supplied_buffers(main, t.aux_items.get(), *t.device);
  raise_plan_refusal(check_layout_buffers(layout, shape, t.element_type, t.extension, buffers.sizes));
  std::optional<std::vector<uint8_t>> quantization = quantization_section(a, layout, buffers.rows);
  auto descriptor = TensorDescriptor::assemble(1, 0, t.element_type, std::move(shape), 0, std::move(layout),
                                               std::move(buffers.rows), std::move(quantization),
                                               std::move(t.shard), std::move(t.statistics), std::move(t.extension));
  if (!descriptor.ok()) throw_core_error(descriptor.error(), "invalid tensor descriptor: ");
  BufferStore store = copy_to_aligned(main.data(), main.length());
  return untracked_unless_cyclic(box_new<TensorValue>(
      type, std::in_place, std::move(descriptor).value(), std::move(buffers.aux), std::move(t.dtype),
      std::move(device), std::move(store)));
}

const char kTensorDoc[] =
    "Tensor(buffer, dtype, shape, device=None, *, aux_buffers=None, layout=None, "
    "quantization=None, statistics=None, shard=None, extension_type=None)\n--\n\n"
    "A tensor: an element type, a shape, a device and the bytes of its buffers, described\n"
    "by a validated descriptor. The constructor copies every buffer once into 64-byte-\n"
    "aligned storage; for zero-copy construction use quilix.from_numpy or\n"
    "quilix.from_torch.\n"
    "\n"
    "Parameters:\n"
    "    buffer          bytes, bytearray or any contiguous buffer: the main buffer\n"
    "    dtype           a quilix.Dtype\n"
    "    shape           a sequence of ints, None for a dynamic extent\n"
    "    device          a quilix.Device (default: quilix.device.cpu)\n"
    "    aux_buffers     further buffers, indices 1 and up (sparse indices, scales)\n"
    "    layout          a quilix.Layout (default: row-major)\n"
    "    quantization    PerTensorAffine, PerChannelAffine, PerBlockAffine, NF4 or MXFP\n"
    "    statistics      a quilix.Statistics\n"
    "    shard           a quilix.Shard\n"
    "    extension_type  a quilix.ExtensionType, required for a private dtype\n"
    "\n"
    "Example:\n"
    "    >>> t = quilix.Tensor(bytes(24), quilix.float32, [2, 3])\n"
    "    >>> t.shape\n"
    "    (2, 3)";

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(kTensorDoc)},
    {Py_tp_new, slot_new<&tensor_new>()},
    // A view holds its parent, which may be a view: released flat, a chain
    // of any length takes the stack of one link.
    {Py_tp_dealloc, slot_flat_gc_dealloc<TensorValue>()},
    {Py_tp_traverse, slot_traverse<TensorValue>()},
    {Py_tp_repr, slot_unary<&tensor_internal::tensor_repr>()},
    {Py_tp_str, slot_unary<&tensor_internal::tensor_str>()},
    {Py_tp_hash, slot_unhashable()},
    {Py_tp_getset, tensor_internal::g_tensor_getters},
    {Py_tp_methods, tensor_internal::g_tensor_methods},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "builtins.Tensor",
    sizeof(TensorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

TypeCell g_type(&g_spec);

}  // namespace

PyTypeObject* tensor_type() { return g_type.get(); }

Ref create_tensor_object(TensorRecord&& record) {
  return untracked_unless_cyclic(box_new<TensorValue>(tensor_type(), std::move(record)));
}

Ref create_tensor_object(TensorDescriptor&& descriptor, std::vector<BufferStore> aux, Ref dtype,
                         Ref device, BufferStore main) {
  return untracked_unless_cyclic(box_new<TensorValue>(tensor_type(), std::in_place,
                                                      std::move(descriptor), std::move(aux),
                                                      std::move(dtype), std::move(device),
                                                      std::move(main)));
}

const TensorRecord& tensor_record(PyObject* tensor) {
  return tensor_internal::tensor_value(tensor).record;
}

std::vector<std::span<const uint8_t>> TensorRecord::buffer_views() const {
  check_host_can_read(*this);
  std::vector<std::span<const uint8_t>> views;
  views.reserve(1 + aux_buffers.size());
  views.emplace_back(buffer.data(), buffer.length());
  for (const BufferStore& store : aux_buffers) views.emplace_back(store.data(), store.length());
  return views;
}

void check_host_can_read(const TensorRecord& record) {
  bool placed = record.buffer.placed_by_producer();
  for (const BufferStore& store : record.aux_buffers) placed = placed || store.placed_by_producer();
  if (!placed) return;
  // Every row of a buffer table names the same device, the tensor's.
  const DeviceValue device = from_python<DeviceValue>(record.device.get());
  const MemoryClass& memory = device.memory_class;
  if (device.kind.is_cpu() ||
      (!device.kind.is_private() && !memory.is_private() &&
       (memory.index() == MemoryClass::HostPinned || memory.index() == MemoryClass::Unified)))
    return;
  throw_error(unsupported_error(),
              "the bytes of this tensor lie on " + format_device_repr(device) +
                  ", which the host cannot read; bring the tensor to the host in the framework "
                  "that owns it, then hand it to quilix again");
}

BufferHandle make_buffer_row(uint64_t size, const DeviceValue& device, SyncMode sync_mode) {
  if (device.kind.is_cpu() && sync_mode != SyncMode::ProducerSynced)
    throw_buffer_parameters_error(CoreError::InvalidSyncMode(static_cast<uint8_t>(sync_mode)));
  BufferHandle row;
  row.byte_size = size;
  row.alignment = size == 0 ? 1 : MIN_BUFFER_ALIGNMENT;
  row.device = device.kind;
  row.sync_mode = sync_mode;
  row.memory_class = device.memory_class;
  return row;
}

void check_buffer_plan(const TensorDescriptor& d, std::span<const uint64_t> sizes) {
  raise_plan_refusal(check_tensor_buffers(d, sizes));
}

void register_tensor(PyObject* module) {
  add_type(module, tensor_type());
#ifdef QUILIX_TEST_HOOKS
  tensor_internal::register_tensor_test_hooks(module);
#endif
}

}  // namespace quilix::py
