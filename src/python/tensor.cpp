// The Tensor record, the Python class and its constructor: argument
// handling, the default device, the buffer plan that checks the supplied
// buffers against the layout, and the one way every builder turns a record
// into a Python object.
#include "python/tensor.h"

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "python/device.h"
#include "python/dtype.h"
#include "python/errors.h"
#include "python/layout/mod.h"
#include "python/metadata.h"
#include "python/quantization.h"
#include "python/quoting.h"
#include "python/registry.h"
#include "python/shape.h"
#include "python/tensor_internal.h"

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

// Lets the cyclic collector see every Python object the record holds: the Dtype, the Device and
// the base of each store. Py_VISIT skips null pointers, so a store without a base adds nothing.
int TensorValue::traverse(visitproc visit, void* arg) const {
  Py_VISIT(record.dtype.get());
  Py_VISIT(record.device.get());
  Py_VISIT(record.buffer.base());
  for (const BufferStore& store : record.aux_buffers) Py_VISIT(store.base());
  return 0;
}

// Byte size of n packed elements. A width that overflows saturates to the largest uint64_t, so
// every later length comparison fails. An extension dtype with no extension section gives 0;
// tensor_new refuses that pairing before any size check.
uint64_t packed_size(const ElementType& type, const std::optional<ExtensionType>& extension,
                     uint64_t n) {
  constexpr uint64_t kSaturated = ~uint64_t{0};
  if (type.is_extension()) {
    if (!extension) return 0;
    return extension_buffer_size(*extension, n).value_or(kSaturated);
  }
  return packed_byte_size(type, n).value_or(kSaturated);
}

// Per-axis strides counted in elements. A strided layout returns its own strides when their count
// equals the rank. Row- and column-major strides are built from the innermost axis outward: shape
// [2, 3] gives [3, 1] row-major and [1, 2] column-major. Every other layout, or a product that
// overflows int64, gives nullopt.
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
      const bool row_major = layout.kind() == LayoutKind::RowMajor;
      int64_t step = 1;
      for (size_t k = 0; k < rank; ++k) {
        const size_t d = row_major ? rank - 1 - k : k;
        strides[d] = step;
        // The running product is checked after each axis, the last one included. A shape whose
        // total element count overflows int64 is therefore refused even when every stride it
        // stores would fit.
        if (shape[d] > static_cast<uint64_t>(INT64_MAX) ||
            __builtin_mul_overflow(step, static_cast<int64_t>(shape[d]), &step))
          return std::nullopt;
      }
      return strides;
    }
    default:
      return std::nullopt;
  }
}

// The lowest and highest element offsets reached from the first element, each on its own side of
// zero. Shape [2, 3] with strides [3, -1] gives highest 3 and lowest -2. A dynamic extent gives
// nullopt. A zero extent marks the tensor empty and skips the sums.
std::optional<ElementReach> element_reach(const std::vector<uint64_t>& shape,
                                          const std::vector<int64_t>& strides) {
  ElementReach reach;
  for (uint64_t extent : shape) {
    if (extent == DYNAMIC) return std::nullopt;
    if (extent == 0) reach.empty = true;
  }
  if (reach.empty) return reach;
  for (size_t d = 0; d < shape.size(); ++d) {
    // (extent - 1) * stride, added to the side its sign reaches.
    const uint64_t last = shape[d] - 1;
    int64_t span = 0;
    // A stride of zero reaches nothing, so its axis only sets overflow when the stride is nonzero.
    if (last > static_cast<uint64_t>(INT64_MAX) ||
        __builtin_mul_overflow(static_cast<int64_t>(last), strides[d], &span)) {
      if (strides[d] != 0) reach.overflow = true;
      continue;
    }
    int64_t& side = span < 0 ? reach.lowest : reach.highest;
    if (__builtin_add_overflow(side, span, &side)) reach.overflow = true;
  }
  return reach;
}

}  // namespace tensor_internal

namespace {

using tensor_internal::packed_size;

[[noreturn]] void buffer_too_small(const std::string& detail) {
  throw_error(buffer_error(), "buffer too small: " + detail);
}

// The element-count rule, then, for a strided layout, where its strides
// really reach: zero strides may reach less than the count, others past it,
// negative ones before the first element.
void check_dense_data(const ElementType& type, const std::optional<ExtensionType>& extension,
                      const std::vector<uint64_t>& shape, const TensorLayout& layout,
                      uint64_t byte_offset, uint64_t length) {
  // Only dense layouts are checked here; sparse and paged buffers go through the buffer plan.
  if (!is_dense_layout(layout.kind())) return;
  const char* name = type.canonical_name();
  const bool strided = layout.kind() == LayoutKind::Strided;
  if (const auto count = element_count(shape)) {
    // Strided elements may lie on either side of the offset; where they
    // really are is checked below.
    const uint64_t offset = strided ? 0 : byte_offset;
    const uint64_t bytes = packed_size(type, extension, *count);
    uint64_t needed = 0;
    // An offset that overflows the byte count saturates the need, so the buffer is always too
    // small.
    if (__builtin_add_overflow(bytes, offset, &needed)) needed = ~uint64_t{0};
    if (length < needed) {
      // For float32 with shape [2, 3], offset 0 and a 20-byte buffer, the need is 24 bytes and
      // this error is raised.
      buffer_too_small("need at least " + std::to_string(needed) + " bytes for " +
                       std::to_string(*count) + " elements of " + name +
                       (offset ? " at byte offset " + std::to_string(offset) : "") +
                       ", got " + std::to_string(length));
    }
  }
  if (!strided) return;
  const auto& strides = layout.get_if<StridedLayout>()->strides;
  // A stride count that differs from the rank is left for validate_against_shape in
  // check_buffer_plan to refuse.
  if (strides.size() != shape.size()) return;  // the layout check refuses it later
  const auto reach = tensor_internal::element_reach(shape, strides);
  if (!reach || reach->empty) return;
  const std::string where = " for shape " + shape_text(shape) + " at strides " +
                            tuple_text(strides) + " of " + name;
  uint64_t after = ~uint64_t{0};  // bytes from the start through the highest element
  if (!reach->overflow) {
    // Bytes for elements 0 through highest. With float32, highest 3 and byte offset 8, through is
    // 16 and after is 24.
    const uint64_t through =
        packed_size(type, extension, static_cast<uint64_t>(reach->highest) + 1);
    if (__builtin_add_overflow(through, byte_offset, &after)) after = ~uint64_t{0};
  }
  if (reach->lowest < 0 && !reach->overflow) {
    // Elements before the first one take the bytes just before it.
    const uint64_t before =
        packed_size(type, extension, static_cast<uint64_t>(-(reach->lowest + 1)) + 1);
    if (before > byte_offset) {
      buffer_too_small("negative strides reach " + std::to_string(before - byte_offset) +
                       " bytes before the start of the buffer" + where);
    }
  }
  // An overflowing reach leaves after at its saturated value and always fails.
  if (reach->overflow || length < after) {
    buffer_too_small("need at least " + std::to_string(after) + " bytes" + where + ", got " +
                     std::to_string(length));
  }
}

// Saturates instead of wrapping, so an impossible minimum fails the size check rather than passing
// as a small number.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? ~uint64_t{0} : r;
}

// One buffer the layout implies: its index among the supplied rows, its role for the message, and
// its least byte size.
struct PlannedBuffer {
  size_t index;
  const char* role;
  uint64_t minimum;
};

// At most three planned buffers (sparse layouts); held inline, since every
// construction makes a plan.
struct BufferPlan {
  std::array<PlannedBuffer, 3> items;
  size_t count = 0;

  void push_back(const PlannedBuffer& b) { items[count++] = b; }
  const PlannedBuffer* begin() const { return items.data(); }
  const PlannedBuffer* end() const { return items.data() + count; }
};

// The minimum sizes of the layout's own buffers, for those that have one.
BufferPlan buffer_minimums(const TensorLayout& layout,
                                           const std::vector<uint64_t>& shape,
                                           const ElementType& type,
                                           const std::optional<ExtensionType>& extension) {
  // Extension elements are planned at no size: their width is checked by the
  // dense rule only.
  auto elements = [&](uint64_t n) -> uint64_t {
    // Extension elements get minimum 0 here, so only the dense rule checks their bytes.
    return type.is_extension() ? 0 : packed_size(type, extension, n);
  };
  BufferPlan plan;
  switch (layout.kind()) {
    case LayoutKind::Coo: {
      const uint64_t nnz = layout.get_if<CooLayout>()->nnz;
      plan.push_back({0, "values", elements(nnz)});
      // Eight bytes per coordinate, one coordinate per axis per stored value: nnz 5 in rank 2
      // needs 80 bytes.
      plan.push_back({1, "indices", saturating_mul(saturating_mul(nnz, shape.size()), 8)});
      break;
    }
    case LayoutKind::Csr:
    case LayoutKind::Csc: {
      const bool csr = layout.kind() == LayoutKind::Csr;
      const uint64_t nnz = csr ? layout.get_if<CsrLayout>()->nnz : layout.get_if<CscLayout>()->nnz;
      plan.push_back({0, "values", elements(nnz)});
      plan.push_back({1, csr ? "col_indices" : "row_indices", saturating_mul(nnz, 8)});
      const size_t axis = csr ? 0 : 1;
      if (axis < shape.size() && shape[axis] != DYNAMIC)
        plan.push_back({2, csr ? "row_ptr" : "col_ptr", saturating_mul(shape[axis] + 1, 8)});
      break;
    }
    case LayoutKind::Csf: {
      const auto& csf = *layout.get_if<CsfLayout>();
      plan.push_back({0, "values", elements(csf.nnz)});
      const size_t levels = csf.mode_order.size();
      if (levels > 0) plan.push_back({1, "pos", 16});
      // The crd buffer is planned at index 2 * levels, so 3 levels put it at index 6.
      if (levels > 0) plan.push_back({2 * levels, "crd", saturating_mul(csf.nnz, 8)});
      break;
    }
    case LayoutKind::BlockPaged: {
      const auto& paged = *layout.get_if<BlockPagedLayout>();
      std::vector<uint64_t> factors = {paged.num_pages(), paged.page_size()};
      for (size_t d = 0; d < shape.size(); ++d)
        if (d != paged.paged_axis()) factors.push_back(shape[d]);
      // The product as a number: a zero factor makes it 0 however large
      // the others are.
      bool zero = false;
      // A zero factor anywhere makes the product 0 before any multiplication can overflow.
      for (uint64_t f : factors) zero = zero || f == 0;
      uint64_t product = zero ? 0 : 1;
      bool overflow = false;
      for (uint64_t f : factors)
        if (!zero && __builtin_mul_overflow(product, f, &product)) overflow = true;
      // A product that overflows plans no page_pool minimum at all.
      if (!overflow) plan.push_back({0, "page_pool", elements(product)});
      const uint64_t width =
          paged.block_table_index_type() == BlockTableIndexType::Uint32 ? 4 : 8;
      // num_seqs + 1 offsets at 4 or 8 bytes each: 3 sequences with uint32 indices need 16 bytes.
      plan.push_back({2, "seq_ptr", (uint64_t{paged.num_seqs()} + 1) * width});
      break;
    }
    default:
      if (is_dense_layout(layout.kind())) {
        // A shape with no countable elements plans no data minimum.
        if (const auto count = element_count(shape)) plan.push_back({0, "data", elements(*count)});
      }
      break;
  }
  return plan;
}

// `rows` gives the supplied buffers' sizes.
void check_buffer_plan(const TensorLayout& layout, const std::vector<uint64_t>& shape,
                       const ElementType& type, const std::optional<ExtensionType>& extension,
                       const std::vector<BufferHandle>& rows) {
  // The shape check runs first, so the plan below only sees a layout that fits the shape.
  const Status fits = layout.validate_against_shape(shape);
  if (!fits.ok()) throw_core_error(fits.error(), "layout does not match this tensor's shape: ");
  const auto needed = layout_buffer_count(layout);
  // A layout with no fixed buffer count is not planned.
  if (!needed) return;
  const char* name = layout.name();
  if (rows.size() < *needed) {
    throw_error(invalid_descriptor_error(),
                std::string("a ") + name + " layout needs " + std::to_string(*needed) +
                    " buffer(s), but " + std::to_string(rows.size()) +
                    " were supplied; pass the rest via aux_buffers=[...]");
  }
  for (const PlannedBuffer& b : buffer_minimums(layout, shape, type, extension)) {
    // A planned index past the supplied rows is skipped. Only the sizes recorded in rows are
    // compared, never the stored bytes.
    if (b.index < rows.size() && rows[b.index].byte_size < b.minimum) {
      throw_error(buffer_error(), "buffer " + std::to_string(b.index) + " (" + b.role + ") is " +
                                      std::to_string(rows[b.index].byte_size) + " bytes, but this " +
                                      name + " layout implies at least " +
                                      std::to_string(b.minimum));
    }
  }
}

// Buffer indices a scheme refers to. PerTensorAffine has none. Every other scheme has a scale
// index, and per-channel and per-block schemes add a zero-point index when present.
std::vector<uint32_t> scheme_buffer_indices(const QuantizationScheme& scheme) {
  std::vector<uint32_t> out;
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (!std::is_same_v<S, PerTensorAffine>) {
          out.push_back(s.scale_buffer_index());
          if constexpr (std::is_same_v<S, PerChannelAffine> || std::is_same_v<S, PerBlockAffine>) {
            if (auto zp = s.zero_point_buffer_index()) out.push_back(*zp);
          }
        }
      },
      scheme.variant());
  return out;
}

void check_quantization_buffer_indices(const TensorLayout& layout,
                                       const QuantizationScheme& scheme) {
  const auto own = layout_buffer_count(layout);
  if (!own) return;
  for (uint32_t index : scheme_buffer_indices(scheme)) {
    // With a CSR layout's three buffers, indices 0 to 2 are the layout's own; a scale at 2 is
    // refused and one at 3 accepted.
    if (index < *own) {
      throw_error(invalid_descriptor_error(),
                  "quantization buffer index " + std::to_string(index) + " is inside the " +
                      layout.name() + " layout's own buffers (indices 0.." +
                      std::to_string(*own - 1) +
                      "); quantization parameters must come after them");
    }
  }
}

// sys.modules["quilix.device"].cpu, looked up on every call so that a
// replaced submodule changes the default. The keys are interned once: this
// runs on every construction without a device.
Ref default_device() {
  // The interned keys are kept for the process lifetime and never released.
  static PyObject* key = nullptr;
  static PyObject* cpu_name = nullptr;
  if (!key) key = check(PyUnicode_InternFromString("quilix.device"));
  if (!cpu_name) cpu_name = check(PyUnicode_InternFromString("cpu"));
  PyObject* modules = PyImport_GetModuleDict();  // borrowed: what sys.modules holds
  // Held while its attribute is read: a module __getattr__ could drop it.
  Ref submodule = Ref::borrow(PyDict_GetItemWithError(modules, key));
  if (!submodule) {
    // A missing entry with no error already set raises KeyError('quilix.device').
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    throw_error_already_set();
  }
  Ref cpu = Ref::checked(PyObject_GetAttr(submodule.get(), cpu_name));
  // A replaced cpu attribute of another type is refused rather than used as a device.
  if (!is_instance(cpu.get(), device_type()))
    throw_error(PyExc_TypeError,
                "quilix.device.cpu must be a 'Device' object, got '" + type_name(cpu.get()) + "'");
  return cpu;
}

// Raises the module's buffer error for an object with no buffer export. An export that fails with
// BufferError, TypeError or ValueError is turned into the same error; any other failure propagates
// unchanged.
BufferView read_buffer(PyObject* obj) {
  auto view = BufferView::acquire(obj);
  if (!view) throw_error(buffer_error(), "expected bytes, bytearray, or buffer-compatible object");
  return std::move(*view);
}

// The aux_buffers argument as a tuple of its items; a str or bytes-like
// object is refused, since its items are characters or ints, never buffers.
Ref aux_buffer_items(PyObject* o) {
  return with_param_note("aux_buffers", [&] {
    // Refuses str, bytes and bytearray, whose items are characters or ints, and any object that is
    // not a sequence.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o))
      throw_error(PyExc_TypeError, "'" + type_name(o) +
                                       "' object cannot be converted to a sequence of buffers");
    // The tuple fixes the count and items read later, even if the caller's list changes meanwhile.
    return Ref::checked(PySequence_Tuple(o));
  });
}

Ref tensor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // These indices follow the keyword names passed to Args below, in the same order.
  enum : size_t {
    kBuffer, kDtype, kShape, kDevice, kAux, kLayout, kQuantization, kStatistics, kShard,
    kExtensionType,
  };
  Args a("Tensor", args, kwargs,
         {"buffer", "dtype", "shape", "device", "aux_buffers", "layout", "quantization",
          "statistics", "shard", "extension_type"},
         4, 3);
  // Argument conversions, in their fixed order.
  const ElementType element_type = a.get<ElementType>(kDtype);
  Ref dtype = Ref::borrow(a[kDtype]);
  const ShapeItems shape_items = a.get<ShapeItems>(kShape);
  std::optional<DeviceValue> device_value = a.opt<DeviceValue>(kDevice);
  Ref aux_items = a.present(kAux) ? aux_buffer_items(a[kAux]) : Ref();
  std::optional<Statistics> statistics = a.opt<Statistics>(kStatistics);
  std::optional<Shard> shard = a.opt<Shard>(kShard);
  std::optional<ExtensionType> extension = a.opt<ExtensionType>(kExtensionType);

  // 1. Device.
  Ref device;
  // A given device object is kept as it is. Otherwise quilix.device.cpu is looked up and its value
  // parsed from it.
  if (device_value) {
    device = Ref::borrow(a[kDevice]);
  } else {
    device = default_device();
    device_value = device_from_object(device.get());
  }
  // 2. Shape.
  std::vector<uint64_t> shape = parse_shape(shape_items);
  // 3. Layout.
  TensorLayout layout;
  if (a.present(kLayout)) {
    layout = layout_from_object(a[kLayout]);
    // Composite layouts are refused here because a composite head owns no buffers.
    if (layout.kind() == LayoutKind::Composite)
      throw_error(unsupported_error(),
                  "a composite layout cannot be given to quilix.Tensor: a composite head owns "
                  "no buffers, which this class cannot represent. Use quilix.Composite, which "
                  "holds a head and its members together (ADR-036).");
  }
  // 4. Main buffer bytes, held exported until they are copied last.
  BufferView main = read_buffer(a[kBuffer]);
  // 5. Element type and extension section.
  if (element_type.is_extension() && !extension) {
    throw_error(invalid_descriptor_error(),
                "dtype " + hex_byte(element_type.raw_tag()) +
                    " is a private extension type, which must describe itself: pass "
                    "extension_type=quilix.ExtensionType(...)");
  }
  if (!element_type.is_extension() && extension) {
    throw_error(invalid_descriptor_error(),
                std::string("extension_type= was given but dtype ") +
                    element_type.canonical_name() +
                    " is not a private extension type (tag 0xF0-0xFE); the section describes "
                    "the dtype and cannot stand alone");
  }
  // 6. Dense size check.
  check_dense_data(element_type, extension, shape, layout, 0, main.length());
  // 7. Row 0.
  std::vector<BufferHandle> rows;
  // Without aux_buffers there are no further buffers, and only row 0 is built.
  const Py_ssize_t aux_count = aux_items ? PyTuple_Size(aux_items.get()) : 0;
  rows.reserve(1 + static_cast<size_t>(aux_count));
  // ProducerSynced is passed for every row; make_buffer_row refuses any other mode on a CPU
  // device.
  rows.push_back(make_buffer_row(main.length(), *device_value, SyncMode::ProducerSynced));
  // 8. Further buffers, copied as they are read.
  std::vector<BufferStore> aux;
  aux.reserve(static_cast<size_t>(aux_count));
  for (Py_ssize_t k = 0; k < aux_count; ++k) {
    // The item is borrowed from aux_items, which stays alive for the whole loop. Each view is
    // released at the end of its iteration, once its bytes are copied.
    auto view = BufferView::acquire(PyTuple_GetItem(aux_items.get(), k));
    if (!view)
      throw_error(buffer_error(),
                  "aux_buffers[" + std::to_string(k) +
                      "]: expected bytes, bytearray, or a buffer-compatible object");
    rows.push_back(make_buffer_row(view->length(), *device_value, SyncMode::ProducerSynced));
    aux.push_back(copy_to_aligned(view->data(), view->length()));
  }
  // 9. The buffer plan.
  check_buffer_plan(layout, shape, element_type, extension, rows);
  // 10. Quantization.
  std::optional<std::vector<uint8_t>> quantization;
  if (a.present(kQuantization)) {
    const QuantizationScheme scheme = quantization_from_object(a[kQuantization]);
    const Status buffers_ok = scheme.validate_buffers(rows, 0);
    if (!buffers_ok.ok()) throw_core_error(buffers_ok.error(), "invalid quantization: ");
    // Runs after validate_buffers, so a scheme that passes that check is still refused if it
    // points into the layout's own buffers.
    check_quantization_buffer_indices(layout, scheme);
    quantization = scheme.encode();
  }
  // 11-12. Sections and assembly.
  auto descriptor = TensorDescriptor::assemble(
      1, 0, element_type, std::move(shape), 0, std::move(layout), std::move(rows),
      std::move(quantization), std::move(shard), std::move(statistics), std::move(extension));
  if (!descriptor.ok()) throw_core_error(descriptor.error(), "invalid tensor descriptor: ");
  // 13. The main buffer, copied once every check has passed.
  BufferStore store = copy_to_aligned(main.data(), main.length());
  return box_new<TensorValue>(type, std::in_place, std::move(descriptor).value(), std::move(aux),
                              std::move(dtype), std::move(device), std::move(store));
}

// The first line and the "--" line form CPython's text-signature convention, which gives the class
// an introspectable signature.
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

// Tensors are unhashable, and the type's flags make it an immutable, collected type.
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

// Every builder goes through here, so each tensor object is made the same way from a finished
// record.
Ref create_tensor_object(TensorRecord&& record) {
  return box_new<TensorValue>(tensor_type(), std::move(record));
}

const TensorRecord& tensor_record(PyObject* tensor) {
  return tensor_internal::tensor_value(tensor).record;
}

// Builds the descriptor row for one buffer. A CPU device accepts only ProducerSynced. An empty
// buffer gets alignment 1; any other gets MIN_BUFFER_ALIGNMENT.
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

// Unlike the constructor, this check uses the descriptor's own byte offset, so strided elements
// may sit before it.
void check_dense_data_fits(const TensorDescriptor& d, uint64_t buffer_length) {
  check_dense_data(d.element_type(), d.extension_type(), d.shape(), d.layout(), d.byte_offset(),
                   buffer_length);
}

// Applies the same shape check, buffer count and minimums as the constructor to an existing
// descriptor's rows.
void check_layout_buffers_fit(const TensorDescriptor& d) {
  check_buffer_plan(d.layout(), d.shape(), d.element_type(), d.extension_type(), d.buffers());
}

void register_tensor(PyObject* module) {
  add_type(module, tensor_type());
#ifdef QUILIX_TEST_HOOKS
  // Test hooks are added only in builds that define QUILIX_TEST_HOOKS.
  tensor_internal::register_tensor_test_hooks(module);
#endif
}

}  // namespace quilix::py
