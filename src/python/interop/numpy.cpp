// from_numpy and the NumPy import routine the other importers end in.
#include "python/interop/numpy.h"

#include <bit>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/descriptor/descriptor.h"
#include "python/bind/errors.h"
#include "python/bind/quoting.h"
#include "python/bind/registry.h"
#include "python/interop/dlpack.h"
#include "python/interop/modules.h"
#include "python/tensor/tensor_views.h"
#include "python/values/device.h"
#include "python/values/dtype.h"

namespace quilix::py {

static_assert(std::endian::native == std::endian::little,
              "NumPy's native byte order is taken to be little-endian");

namespace {

// The element type of a typestr kind and item size.
std::optional<ElementType> kind_and_size(char kind, uint64_t size) {
  switch (kind) {
    case 'f':
      if (size == 2) return ElementKind::Float16;
      if (size == 4) return ElementKind::Float32;
      if (size == 8) return ElementKind::Float64;
      break;
    case 'i':
      if (size == 1) return ElementKind::Int8;
      if (size == 2) return ElementKind::Int16;
      if (size == 4) return ElementKind::Int32;
      if (size == 8) return ElementKind::Int64;
      break;
    case 'u':
      if (size == 1) return ElementKind::Uint8;
      if (size == 2) return ElementKind::Uint16;
      if (size == 4) return ElementKind::Uint32;
      if (size == 8) return ElementKind::Uint64;
      break;
    case 'c':
      if (size == 8) return ElementKind::Complex64;
      if (size == 16) return ElementKind::Complex128;
      break;
    case 'b':
      if (size == 1) return ElementKind::Bool;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Bytes per element of a type the typestr table yields.
uint64_t item_size(const ElementType& type) {
  switch (type.kind()) {
    case ElementKind::Int8: case ElementKind::Uint8: case ElementKind::Bool:
      return 1;
    case ElementKind::Float16: case ElementKind::Int16: case ElementKind::Uint16:
      return 2;
    case ElementKind::Float32: case ElementKind::Int32: case ElementKind::Uint32:
      return 4;
    case ElementKind::Complex128:
      return 16;
    default:
      return 8;
  }
}

// ---------------------------------------------------------------------------
// The fast road for NumPy's own arrays: their buffer export carries
// everything the interface dict does, without building the dict. Anything
// it cannot say plainly (another byte order, an unusual format, a
// non-contiguous array) takes the general road, which gives the message.

// numpy.ndarray once NumPy has been imported by someone; held for the
// process, like the module itself.
PyObject* ndarray_type() {
  static PyObject* cached = nullptr;
  if (cached) return cached;
  Ref numpy = imported_module("numpy");
  if (!numpy) return nullptr;  // not imported, so nothing can be an ndarray yet
  Ref type = Ref::steal(PyObject_GetAttrString(numpy.get(), "ndarray"));
  if (!type || !PyType_Check(type.get())) {
    PyErr_Clear();
    return nullptr;
  }
  cached = type.release();
  return cached;
}

// The element type of a buffer-protocol format NumPy writes for the
// typestr table's types, taken by item size ("l" is 8 bytes here, 4 on
// other platforms).
std::optional<ElementType> buffer_format_type(const char* format, Py_ssize_t itemsize) {
  if (!format) return std::nullopt;
  if (*format == '@' || *format == '=' || *format == '<') ++format;
  const auto size = static_cast<uint64_t>(itemsize);
  if (format[0] == 'Z' && (format[1] == 'f' || format[1] == 'd') && format[2] == '\0')
    return kind_and_size('c', size);
  if (format[0] == '\0' || format[1] != '\0') return std::nullopt;
  const char c = format[0];
  if (c == '?') return kind_and_size('b', size);
  if (std::strchr("bhilq", c)) return kind_and_size('i', size);
  if (std::strchr("BHILQ", c)) return kind_and_size('u', size);
  if (std::strchr("efd", c)) return kind_and_size('f', size);
  return std::nullopt;
}

std::optional<ArrayData> read_ndarray_buffer(PyObject* array) {
  PyObject* type = ndarray_type();
  if (!type || Py_TYPE(array) != reinterpret_cast<PyTypeObject*>(type)) return std::nullopt;
  Py_buffer view;
  if (PyObject_GetBuffer(array, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<ArrayData> out;
  if (auto element_type = buffer_format_type(view.format, view.itemsize)) {
    out.emplace();
    out->address = static_cast<const uint8_t*>(view.buf);
    out->nbytes = static_cast<uint64_t>(view.len);
    out->element_type = *element_type;
    out->read_only = view.readonly != 0;
    out->shape.resize(static_cast<size_t>(view.ndim));
    for (int d = 0; d < view.ndim; ++d) out->shape[d] = static_cast<uint64_t>(view.shape[d]);
  }
  PyBuffer_Release(&view);
  return out;
}

// ---------------------------------------------------------------------------
// The general road

Ref item(PyObject* mapping, const char* key) {
  Ref k = Ref::checked(PyUnicode_FromString(key));
  return Ref::checked(PyObject_GetItem(mapping, k.get()));
}

// The interface's "strides", or None when it leaves them out.
Ref optional_item(PyObject* mapping, const char* key) {
  Ref k = Ref::checked(PyUnicode_FromString(key));
  PyObject* value = PyObject_GetItem(mapping, k.get());
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error_already_set();
    PyErr_Clear();
    return none();
  }
  return Ref::steal(value);
}

[[noreturn]] void no_equivalent(const std::string& typestr) {
  throw_error(unsupported_error(), "NumPy dtype '" + typestr + "' has no Quilix equivalent");
}

// Strides other than None must be the C-contiguous ones: reading nbytes from
// the data address would otherwise give other elements, or bytes outside
// the array (a reversed view starts at its last element).
void check_c_contiguous_strides(PyObject* strides, const ArrayData& data) {
  if (strides == Py_None) return;
  const auto given = from_python<std::vector<int64_t>>(strides);
  bool contiguous = given.size() == data.shape.size();
  for (uint64_t extent : data.shape)
    if (extent == 0) return;  // no element is ever read
  uint64_t step = item_size(data.element_type);
  for (size_t k = data.shape.size(); contiguous && k-- > 0;) {
    if (data.shape[k] > 1 && static_cast<uint64_t>(given[k]) != step) contiguous = false;
    if (__builtin_mul_overflow(step, data.shape[k], &step)) contiguous = false;
  }
  if (!contiguous)
    throw_error(unsupported_error(), "array strides " + tuple_text(given) +
                                         " are not C-contiguous for shape " +
                                         tuple_text(data.shape) +
                                         "; call numpy.ascontiguousarray(arr) first");
}

// The interface may claim any shape; only nbytes bytes from the address
// belong to the array.
void check_extents(const ArrayData& data) {
  uint64_t needed = item_size(data.element_type);
  bool overflow = false;
  bool empty = false;
  for (uint64_t extent : data.shape) {
    empty = empty || extent == 0;
    overflow = __builtin_mul_overflow(needed, extent, &needed) || overflow;
  }
  if (empty) {
    needed = 0;
    overflow = false;
  }
  if (overflow || needed != data.nbytes) {
    throw_error(buffer_error(),
                "__array_interface__ shape " + tuple_text(data.shape) + " of '" + data.typestr +
                    "' needs " + (overflow ? "more than 2**64" : std::to_string(needed)) +
                    " bytes, but the array's nbytes is " + std::to_string(data.nbytes));
  }
  if (data.nbytes > 0 && data.address == nullptr)
    throw_error(buffer_error(), "__array_interface__ gives a NULL data address for " +
                                    std::to_string(data.nbytes) + " bytes");
}

// Reads the interface dict; `on_shape` runs between the typestr and the
// data address, where the tensor import checks the rank.
template <class OnShape>
ArrayData read_interface(PyObject* obj, std::optional<ElementType> expected, OnShape on_shape) {
  Ref ai = Ref::checked(PyObject_GetAttrString(obj, "__array_interface__"));
  ArrayData data;
  data.typestr = from_python<std::string>(item(ai.get(), "typestr").get());
  const auto type = parse_numpy_typestr(data.typestr);
  if (!type) no_equivalent(data.typestr);
  data.element_type = *type;
  if (expected && !(*expected == *type))
    throw_error(unsupported_error(),
                "expected dtype " + expected->debug_string() + ", got '" + data.typestr + "'");
  data.shape = from_python<std::vector<uint64_t>>(item(ai.get(), "shape").get());
  on_shape(data.shape);
  Ref address = item(ai.get(), "data");
  if (!PyTuple_Check(address.get()) || PyTuple_Size(address.get()) < 1)
    throw_error(PyExc_TypeError,
                "__array_interface__['data'] must be a tuple (address, read_only), got '" +
                    type_name(address.get()) + "'");
  data.address = reinterpret_cast<const uint8_t*>(
      static_cast<uintptr_t>(from_python<uint64_t>(PyTuple_GetItem(address.get(), 0))));
  if (PyTuple_Size(address.get()) >= 2) {
    const int read_only = PyObject_IsTrue(PyTuple_GetItem(address.get(), 1));
    if (read_only < 0) throw_error_already_set();
    data.read_only = read_only != 0;
  }
  Ref nbytes = Ref::checked(PyObject_GetAttrString(obj, "nbytes"));
  data.nbytes = from_python<uint64_t>(nbytes.get());
  check_c_contiguous_strides(optional_item(ai.get(), "strides").get(), data);
  check_extents(data);
  data.interface = std::move(ai);
  return data;
}

void check_rank(const std::vector<uint64_t>& shape) {
  if (shape.size() > kMaxRank) {
    throw_core_error(CoreError::RankExceedsMaximum(static_cast<uint32_t>(shape.size()), kMaxRank),
                     "invalid shape: ");
  }
}

// Bit i of byte i / 8, least significant first; any non-zero byte is true.
BufferStore pack_bools(const uint8_t* bytes, uint64_t n, bool read_only) {
  std::vector<uint8_t> packed(static_cast<size_t>((n + 7) / 8), 0);
  for (uint64_t i = 0; i < n; ++i)
    if (bytes[i]) packed[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
  return copy_to_aligned(packed.data(), packed.size(), read_only);
}

TensorRecord record_from_array(const ArrayData& data, Ref owner, CopyMode copy) {
  BufferStore store = array_data_store(data, std::move(owner), copy, "array");
  auto row = BufferHandle::make(store.length(), natural_alignment(store.data(), store.length()),
                                DeviceKind::Cpu, SyncMode::ProducerSynced);
  if (!row.ok()) throw_buffer_parameters_error(row.error());
  auto descriptor = TensorDescriptor::assemble(1, 0, data.element_type, data.shape, 0,
                                               RowMajorLayout{}, {*row}, std::nullopt,
                                               std::nullopt, std::nullopt, std::nullopt);
  if (!descriptor.ok()) throw_core_error(descriptor.error(), "invalid descriptor: ");
  return TensorRecord(std::move(descriptor).value(), {}, new_dtype_object(data.element_type),
                      device_object(DeviceValue{}), std::move(store));
}

Ref from_numpy(PyObject*, CallArgs call) {
  Args a("from_numpy", call, {"array", "copy"}, 1, 1);
  const CopyMode copy = copy_argument(a, 1);
  return create_tensor_object(tensor_from_numpy(a[0], copy));
}

PyMethodDef g_from_numpy = method<&from_numpy>(
    "from_numpy",
    "from_numpy(array, *, copy=None)\n--\n\n"
    "A Tensor over a C-contiguous NumPy array's memory.\n"
    "\n"
    "The array is borrowed without a copy when its data is 64-byte aligned;\n"
    "NumPy's own allocator promises only 16 bytes, so an ordinary array may be\n"
    "copied (allocate it inside `with quilix.aligned_allocator():` to make sure\n"
    "it is not). A borrowing tensor keeps the array alive. copy=None copies\n"
    "misaligned memory, copy=False raises CopyRequiredError instead, copy=True\n"
    "always copies. NumPy bool arrays are packed into the bit-packed bool type,\n"
    "which always copies.");

}  // namespace

std::optional<ElementType> parse_numpy_typestr(std::string_view text) {
  if (text.size() < 3 || text[0] == '>') return std::nullopt;
  std::string_view digits = text.substr(2);
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t size = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(size, uint64_t{10}, &size) ||
        __builtin_add_overflow(size, static_cast<uint64_t>(c - '0'), &size))
      return std::nullopt;
  }
  return kind_and_size(text[1], size);
}

bool c_contiguous_flag(PyObject* array) {
  Ref flags = Ref::checked(PyObject_GetAttrString(array, "flags"));
  return from_python<bool>(item(flags.get(), "C_CONTIGUOUS").get());
}

ArrayData read_array_interface(PyObject* obj, std::optional<ElementType> expected) {
  return read_interface(obj, expected, [](const std::vector<uint64_t>&) {});
}

BufferStore array_data_store(const ArrayData& data, Ref owner, CopyMode copy,
                             std::string_view what) {
  // No bools, nothing to pack: an empty bool array is borrowed like any other.
  if (data.element_type.kind() != ElementKind::Bool || data.nbytes == 0) {
    if (data.interface)
      owner = Ref::checked(PyTuple_Pack(2, owner.get(), data.interface.get()));
    return borrow_or_copy_foreign(data.address, data.nbytes, std::move(owner), copy, what,
                                  data.read_only);
  }
  owner = Ref();
  if (copy == CopyMode::Never) {
    throw_error(copy_required_error(),
                std::string(what) +
                    " holds NumPy bools, one byte each, while quilix bool is bit-packed; packing "
                    "them needs a copy: pass copy=None (the default) or copy=True");
  }
  return pack_bools(data.address, data.nbytes, data.read_only);
}

namespace {

// The array read and checked as the element type its typestr names; `as`
// then relabels its items (its caller vouches for the same width).
TensorRecord record_from_numpy(PyObject* array, CopyMode copy, std::optional<ElementType> as) {
  std::optional<ArrayData> data = read_ndarray_buffer(array);
  if (data) {
    check_rank(data->shape);
  } else {
    if (!c_contiguous_flag(array))
      throw_error(unsupported_error(),
                  "from_numpy requires a C-contiguous array; call numpy.ascontiguousarray(arr) "
                  "first");
    data = read_interface(array, std::nullopt, &check_rank);
  }
  if (as) data->element_type = *as;
  return record_from_array(*data, Ref::borrow(array), copy);
}

}  // namespace

TensorRecord tensor_from_numpy(PyObject* array, CopyMode copy) {
  return record_from_numpy(array, copy, std::nullopt);
}

namespace {

// ---------------------------------------------------------------------------
// What numpy.from_dlpack is handed in place of a producer. NumPy refuses a
// record it has no array for with a bare RuntimeError ("Unsupported dtype in
// DLTensor.") that names neither the type nor the device, and a malformed
// one with ValueErrors about its own internals. The relay passes both
// protocol calls on to the producer unchanged, so NumPy still negotiates the
// capsule it wants, and reads the record before NumPy does: what NumPy
// cannot take is refused here, saying what the record holds and where.

struct DlpackRelay {
  DlpackRelay(Ref p, const char* f) : producer(std::move(p)), function(f) {}
  Ref producer;
  const char* function;  // the importer the messages name
};

using RelayObject = PyBox<DlpackRelay>;

std::string dlpack_type_text(const dlpack::DLDataType& t) {
  const char* name = nullptr;
  switch (t.code) {
    case dlpack::kDLInt: name = "int"; break;
    case dlpack::kDLUInt: name = "uint"; break;
    case dlpack::kDLFloat: name = "float"; break;
    case dlpack::kDLOpaqueHandle: name = "opaque handle"; break;
    case dlpack::kDLBfloat: name = "bfloat"; break;
    case dlpack::kDLComplex: name = "complex"; break;
    case dlpack::kDLBool: name = "bool"; break;
    default: break;
  }
  std::string text = "(code " + std::to_string(t.code) + ", bits " + std::to_string(t.bits) +
                     ", lanes " + std::to_string(t.lanes) + ")";
  if (!name) return text;
  std::string shown = name;
  if (t.code != dlpack::kDLOpaqueHandle) shown += std::to_string(t.bits);
  if (t.lanes != 1) shown += "x" + std::to_string(t.lanes);
  return shown + " " + text;
}

// The types whose arrays NumPy makes and the typestr table then takes.
bool numpy_holds(const dlpack::DLDataType& t) {
  if (t.lanes != 1) return false;
  switch (t.code) {
    case dlpack::kDLInt:
    case dlpack::kDLUInt:
      return t.bits == 8 || t.bits == 16 || t.bits == 32 || t.bits == 64;
    case dlpack::kDLFloat:
      return t.bits == 16 || t.bits == 32 || t.bits == 64;
    case dlpack::kDLComplex:
      return t.bits == 64 || t.bits == 128;
    case dlpack::kDLBool:
      return t.bits == 8;
    default:
      return false;
  }
}

// The devices whose memory the host reads: NumPy takes no other.
bool host_reads(int32_t device_type) {
  return device_type == dlpack::kDLCPU || device_type == dlpack::kDLCUDAHost ||
         device_type == dlpack::kDLROCMHost || device_type == dlpack::kDLCUDAManaged;
}

std::string dlpack_device_text(const dlpack::DLDevice& d) {
  const char* name = nullptr;
  switch (d.device_type) {
    case dlpack::kDLCUDA: name = "cuda"; break;
    case dlpack::kDLOpenCL: name = "opencl"; break;
    case dlpack::kDLVulkan: name = "vulkan"; break;
    case dlpack::kDLMetal: name = "metal"; break;
    case dlpack::kDLVPI: name = "vpi"; break;
    case dlpack::kDLROCM: name = "rocm"; break;
    case dlpack::kDLOneAPI: name = "oneapi"; break;
    case dlpack::kDLWebGPU: name = "webgpu"; break;
    case dlpack::kDLHexagon: name = "hexagon"; break;
    default: break;
  }
  const std::string pair =
      "DLPack device (" + std::to_string(d.device_type) + ", " + std::to_string(d.device_id) + ")";
  if (!name) return pair;
  return std::string(name) + " device " + std::to_string(d.device_id) + " (" + pair + ")";
}

// NumPy makes an array of whatever address, shape and strides a record
// gives, and the import then reads its bytes: a record must describe memory
// that can exist. NumPy sizes arrays in signed 64 bits, leaving zero extents
// out of the product as the export does, so a shape past that is refused
// even when it holds no element; a NULL address NumPy would take as
// "allocate for me", handing out uninitialised bytes. NumPy multiplies
// strides in signed 64 bits too, and a product that wraps makes far-flung
// elements look C-contiguous, so the import would read one run of bytes
// that is not the record's: every byte a stride reaches is computed here,
// checked, before NumPy sees it. Strides that stay in range but spread the
// elements out make an array that is not C-contiguous, which the import
// refuses before it reads a byte.
void check_record_memory(const dlpack::DLTensor& dl, const std::string& function) {
  const std::vector<int64_t> shape(dl.shape, dl.shape + dl.ndim);
  const std::string record = "the DLPack record handed to " + function;
  const uint64_t item = dl.dtype.bits / 8;
  uint64_t bytes = item;
  uint64_t elements = 1;
  bool too_large = false;
  for (int64_t extent : shape) {
    elements *= static_cast<uint64_t>(extent);  // only read once it is known to fit
    if (extent != 0)
      too_large |= __builtin_mul_overflow(bytes, static_cast<uint64_t>(extent), &bytes);
  }
  if (too_large || bytes > static_cast<uint64_t>(INT64_MAX))
    throw_error(buffer_error(), record + " declares shape " + tuple_text(shape) + " of " +
                                    std::to_string(item) +
                                    "-byte elements, which multiply past the signed 64-bit "
                                    "sizes NumPy computes with");
  if (!dl.data && elements > 0)
    throw_error(buffer_error(), record + " has a NULL data pointer for the " +
                                    std::to_string(elements) + " elements of shape " +
                                    tuple_text(shape));
  // The bytes the elements occupy, [low, high) from data + byte_offset.
  int64_t low = 0;
  int64_t high = elements == 0 ? 0 : static_cast<int64_t>(bytes);
  if (dl.strides && elements > 0) {
    const std::vector<int64_t> strides(dl.strides, dl.strides + dl.ndim);
    bool wraps = false;
    high = static_cast<int64_t>(item);
    for (size_t i = 0; i < shape.size() && !wraps; ++i) {
      if (shape[i] == 1) continue;  // its stride is never taken
      // The last element along this dimension, in bytes from the first;
      // negative strides reach below the data.
      int64_t reach = 0;
      wraps = __builtin_mul_overflow(strides[i], static_cast<int64_t>(item), &reach) ||
              __builtin_mul_overflow(reach, shape[i] - 1, &reach);
      int64_t& bound = reach < 0 ? low : high;
      wraps = wraps || __builtin_add_overflow(bound, reach, &bound);
    }
    int64_t span = 0;
    if (wraps || __builtin_sub_overflow(high, low, &span))
      throw_error(buffer_error(), record + " declares strides " + tuple_text(strides) +
                                      " for shape " + tuple_text(shape) + " of " +
                                      std::to_string(item) +
                                      "-byte elements, which reach past the signed 64-bit "
                                      "offsets NumPy computes with");
  }
  const auto data = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(dl.data));
  uint64_t start = 0;
  uint64_t first = 0;
  uint64_t end = 0;
  const bool past_end = __builtin_add_overflow(data, dl.byte_offset, &start) ||
                        __builtin_add_overflow(start, static_cast<uint64_t>(high), &end);
  const bool below_start =
      !past_end && __builtin_sub_overflow(start, uint64_t{0} - static_cast<uint64_t>(low), &first);
  // No process maps memory at or above 2**63 (the kernel's half where
  // there is one), so a record reaching there can only be forged, and
  // reading it would end the process.
  constexpr uint64_t kUserSpaceEnd = uint64_t{1} << 63;
  const bool past_user = !past_end && !below_start && elements > 0 && end > kUserSpaceEnd;
  if (!past_end && !below_start && !past_user) return;
  const std::string placed =
      low == 0 ? std::to_string(high) + " bytes at"
               : "its elements from byte " + std::to_string(low) + " to byte " +
                     std::to_string(high) + " of";
  const std::string fault = past_user ? "reaches address 2**63 or beyond, where no user-space "
                                        "memory lies"
                            : past_end ? "wraps past the end of the address space"
                                       : "wraps below the start of the address space";
  throw_error(buffer_error(), record + " places " + placed + " data 0x" + hex_digits(data, 16) +
                                  " + byte_offset " + std::to_string(dl.byte_offset) +
                                  ", which " + fault);
}

// The tensor of a capsule __dlpack__ returned, refused unless NumPy will
// make an array of it.
void check_numpy_takes(PyObject* capsule, const std::string& function) {
  const dlpack::DLTensor* dl = nullptr;
  if (PyCapsule_IsValid(capsule, dlpack::kVersionedName)) {
    const auto* managed = static_cast<const dlpack::DLManagedTensorVersioned*>(
        PyCapsule_GetPointer(capsule, dlpack::kVersionedName));
    if (managed->version.major > 1)
      throw_error(unsupported_error(),
                  function + " reads DLPack 1.x records, but the producer handed over version " +
                      std::to_string(managed->version.major) + "." +
                      std::to_string(managed->version.minor));
    dl = &managed->dl_tensor;
  } else if (PyCapsule_IsValid(capsule, dlpack::kLegacyName)) {
    dl = &static_cast<const dlpack::DLManagedTensor*>(
              PyCapsule_GetPointer(capsule, dlpack::kLegacyName))
              ->dl_tensor;
  } else {
    const char* name = PyCapsule_GetName(capsule);
    if (!name) PyErr_Clear();
    throw_error(buffer_error(),
                "__dlpack__() must return a 'dltensor_versioned' or 'dltensor' PyCapsule, got " +
                    (name ? "'" + std::string(name) + "'" : "'" + type_name(capsule) + "'"));
  }
  if (dl->ndim < 0 || (dl->ndim > 0 && !dl->shape))
    throw_error(buffer_error(), "the DLPack record handed to " + function + " declares " +
                                    std::to_string(dl->ndim) + " dimensions" +
                                    (dl->ndim > 0 ? " and no shape" : ""));
  if (static_cast<uint32_t>(dl->ndim) > kMaxRank)
    throw_core_error(CoreError::RankExceedsMaximum(static_cast<uint32_t>(dl->ndim), kMaxRank),
                     "invalid shape: ");
  for (int32_t i = 0; i < dl->ndim; ++i)
    if (dl->shape[i] < 0)
      throw_error(buffer_error(), "the DLPack record handed to " + function +
                                      " declares extent " + std::to_string(dl->shape[i]) +
                                      " in dimension " + std::to_string(i));
  if (!host_reads(dl->device.device_type))
    throw_error(unsupported_error(),
                function + " takes memory the host can read, but the producer's lies on " +
                    dlpack_device_text(dl->device) +
                    "; bring the tensor to the host in the framework that owns it first");
  if (!numpy_holds(dl->dtype))
    throw_error(unsupported_error(),
                function + " does not support the DLPack element type " +
                    dlpack_type_text(dl->dtype) + ": NumPy has no such dtype, and " + function +
                    " takes DLPack producers in through NumPy; convert the tensor in the "
                    "framework that owns it first");
  check_record_memory(*dl, function);
}

Ref relay_dlpack_device(RelayObject* self) {
  return Ref::checked(
      PyObject_CallMethod(self->value.producer.get(), "__dlpack_device__", nullptr));
}

Ref relay_dlpack(RelayObject* self, CallArgs call) {
  Ref method = Ref::checked(PyObject_GetAttrString(self->value.producer.get(), "__dlpack__"));
  Ref positional = Ref::checked(PyTuple_New(call.nargs));
  for (Py_ssize_t i = 0; i < call.nargs; ++i)
    PyTuple_SetItem(positional.get(), i, Py_NewRef(call.args[i]));
  Ref keywords;
  if (call.kwnames) {
    keywords = Ref::checked(PyDict_New());
    for (Py_ssize_t i = 0; i < PyTuple_Size(call.kwnames); ++i)
      check_status(PyDict_SetItem(keywords.get(), PyTuple_GetItem(call.kwnames, i),
                                  call.args[call.nargs + i]));
  }
  Ref capsule = Ref::checked(PyObject_Call(method.get(), positional.get(), keywords.get()));
  // A refused capsule is dropped unconsumed, and its destructor hands the
  // record back to the producer.
  check_numpy_takes(capsule.get(), self->value.function);
  return capsule;
}

PyMethodDef g_relay_methods[] = {
    method<&relay_dlpack>("__dlpack__", "The producer's __dlpack__, checked."),
    method<&relay_dlpack_device>("__dlpack_device__", "The producer's __dlpack_device__."),
    kMethodEnd,
};

PyType_Slot g_relay_slots[] = {
    {Py_tp_dealloc, slot_dealloc<DlpackRelay>()},
    {Py_tp_methods, g_relay_methods},
    {0, nullptr},
};

PyType_Spec g_relay_spec = {
    "builtins.DlpackRelay",
    static_cast<int>(sizeof(RelayObject)),
    0,
    kValueClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_relay_slots,
};

TypeCell g_relay_type(&g_relay_spec);

}  // namespace

Ref numpy_from_dlpack(PyObject* x, const char* function) {
  Ref numpy = numpy_module();
  Ref relay = box_new_final<DlpackRelay>(g_relay_type.get(), Ref::borrow(x), function);
  return Ref::checked(PyObject_CallMethod(numpy.get(), "from_dlpack", "O", relay.get()));
}

TensorRecord tensor_from_dlpack_via_numpy(PyObject* x, CopyMode copy, const char* function,
                                          std::optional<ElementType> as) {
  Ref array = numpy_from_dlpack(x, function);
  try {
    return record_from_numpy(array.get(), copy, as);
  } catch (...) {
    // Dropping a refused array hands the record back to its producer, whose
    // deleter may be Python code (a producer written with ctypes); run with
    // the refusal in flight, it would report that as its own failure and
    // clear it.
    PreservedError preserved;
    array = Ref();
    throw;
  }
}

CopyMode copy_argument(const Args& args, size_t index) {
  return copy_mode(args.opt<bool>(index));
}

void register_from_numpy(PyObject* module) { add_function(module, &g_from_numpy); }

}  // namespace quilix::py
