// zeros, ones, full, empty and their _like forms, with the argument readers,
// fills and the common tail that every function making a new tensor shares.
#include "python/creation/creation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/descriptor/descriptor.h"
#include "core/descriptor/shape_math.h"
#include "core/float16.h"
#include "python/bind/errors.h"
#include "python/bind/quoting.h"
#include "python/bind/registry.h"
#include "python/bind/shape.h"
#include "python/creation/creation_internal.h"
#include "python/tensor/tensor.h"
#include "python/tensor/tensor_internal.h"
#include "python/values/dtype.h"

namespace quilix::py {

using creation_internal::bool_bits;
using creation_internal::Element;
using creation_internal::generate_sequence;
using creation_internal::repeated_element;

namespace {

// Set only by a test hook, to run the portable float16 path on a processor
// that has F16C.
std::atomic<bool> g_portable_float16{false};

// float16 bits of x: through F16C when the processor has it (unless a test
// forced the portable path), portably otherwise. Both give the same bits.
uint16_t float16_bits(double x) {
  if (has_f16c() && !g_portable_float16.load(std::memory_order_relaxed))
    return f64_to_f16_bits_f16c(x);
  return f64_to_f16_bits(x);
}

// The __name__ of o's type; unlike type_name(), a failure to read it is
// raised rather than papered over, since it goes into the caller's message.
std::string strict_type_name(PyObject* o) {
  Ref name = Ref::checked(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  if (!PyUnicode_Check(name.get())) throw_cannot_convert(name.get(), "str");
  return message_text(name.get());
}

[[noreturn]] void throw_too_large(const std::vector<uint64_t>& shape, const std::string& why) {
  throw_error(PyExc_MemoryError,
              "cannot allocate a tensor of shape " + tuple_text(shape) + ": " + why);
}

Element integer_element(uint64_t bits, size_t size) {
  Element e;
  e.size = size;
  for (size_t i = 0; i < size; ++i) e.bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
  return e;
}

Element complex_element(const ElementType& type, double re, double im) {
  Element e;
  if (type.kind() == ElementKind::Complex64) {
    const float parts[2] = {static_cast<float>(re), static_cast<float>(im)};
    std::memcpy(e.bytes.data(), parts, sizeof parts);
    e.size = sizeof parts;
  } else {
    const double parts[2] = {re, im};
    std::memcpy(e.bytes.data(), parts, sizeof parts);
    e.size = sizeof parts;
  }
  return e;
}

// v truncated toward zero and held inside T's range; NaN gives 0.
template <class T>
Element saturated(double v) {
  using Limits = std::numeric_limits<T>;
  T x = 0;
  if (std::isnan(v)) {
    x = 0;
  } else if (v <= static_cast<double>(Limits::min())) {
    x = Limits::min();
  } else if (v >= static_cast<double>(Limits::max())) {
    // The max of the 64-bit types rounds up to a power of two as a double,
    // so anything not below it is out of range.
    x = Limits::max();
  } else {
    x = static_cast<T>(v);
  }
  return integer_element(static_cast<uint64_t>(x), sizeof(T));
}

[[noreturn]] void throw_out_of_range() {
  throw_error(PyExc_OverflowError, "out of range integral type conversion attempted");
}

// The interpreter's conversion to C long, narrowed to T.
template <class T>
Element from_long(PyObject* value) {
  const long x = PyLong_AsLong(value);
  if (x == -1 && PyErr_Occurred()) throw_error_already_set();
  if (x < static_cast<long>(std::numeric_limits<T>::min()) ||
      x > static_cast<long>(std::numeric_limits<T>::max()))
    throw_out_of_range();
  return integer_element(static_cast<uint64_t>(static_cast<T>(x)), sizeof(T));
}

Element from_long_long(PyObject* value) {
  const long long x = PyLong_AsLongLong(value);
  if (x == -1 && PyErr_Occurred()) throw_error_already_set();
  return integer_element(static_cast<uint64_t>(x), 8);
}

// The interpreter's unsigned conversion takes nothing but an int, so any
// other integer-like object goes through __index__ first.
Element from_unsigned_long_long(PyObject* value, size_t size) {
  Ref as_int = PyLong_Check(value) ? Ref::borrow(value) : Ref::checked(PyNumber_Index(value));
  const unsigned long long x = PyLong_AsUnsignedLongLong(as_int.get());
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_error_already_set();
  if (size == 4 && x > std::numeric_limits<uint32_t>::max()) throw_out_of_range();
  return integer_element(x, size);
}

double attribute_as_double(PyObject* value, const char* name) {
  Ref part = Ref::checked(PyObject_GetAttrString(value, name));
  return from_python<double>(part.get());
}

// One element of a Python scalar (not for bool). Conversion errors of the
// interpreter reach the caller as they are.
Element element_from_python(const ElementType& type, PyObject* value) {
  switch (type.kind()) {
    case ElementKind::Int8: return from_long<int8_t>(value);
    case ElementKind::Uint8: return from_long<uint8_t>(value);
    case ElementKind::Int16: return from_long<int16_t>(value);
    case ElementKind::Uint16: return from_long<uint16_t>(value);
    case ElementKind::Int32: return from_long<int32_t>(value);
    case ElementKind::Int64: return from_long_long(value);
    case ElementKind::Uint32: return from_unsigned_long_long(value, 4);
    case ElementKind::Uint64: return from_unsigned_long_long(value, 8);
    case ElementKind::Complex64:
    case ElementKind::Complex128: {
      const double re = attribute_as_double(value, "real");
      return complex_element(type, re, attribute_as_double(value, "imag"));
    }
    default: return generate_sequence(type, from_python<double>(value));
  }
}

// What a new buffer is filled with, settled before anything is allocated so
// that a bad fill value costs no allocation.
struct Fill {
  ElementType type;
  bool zero = true;  // leave the zeroed allocation as it is
  Element element;   // the repeated element of a type other than bool

  BufferStore make(uint64_t count) const {
    if (type.kind() == ElementKind::Bool) return bool_bits(count, !zero);
    if (zero) return BufferStore::zeroed(count * element.size);
    return repeated_element(element, count);
  }
};

// Zeros or ones; a bool is packed by bits and has no element.
Fill constant_fill(const ElementType& type, double v) {
  if (type.kind() == ElementKind::Bool) return Fill{type, v == 0.0, {}};
  return Fill{type, v == 0.0, generate_sequence(type, v)};
}

Fill value_fill(const ElementType& type, PyObject* value) {
  if (type.kind() == ElementKind::Bool) return Fill{type, !from_python<bool>(value), {}};
  Fill fill{type, false, element_from_python(type, value)};
  // A zero value (not -0.0, whose sign bit is set) needs no writing.
  fill.zero = true;
  for (size_t i = 0; i < fill.element.size; ++i)
    fill.zero = fill.zero && fill.element.bytes[i] == 0;
  return fill;
}

Ref new_filled_tensor(const ElementType& type, std::vector<uint64_t> shape,
                      const DeviceValue& device, const Fill& fill) {
  const uint64_t count = shape_element_count(shape);
  new_buffer_size(type, count, shape);  // refuses sizes no buffer can have, before allocating
  return tensor_from_new_buffer(fill.make(count), type, std::move(shape), device);
}

// full() without a dtype: the type follows the fill value's Python type.
ElementType infer_fill_dtype(PyObject* value) {
  if (PyBool_Check(value)) return ElementKind::Bool;
  if (PyComplex_Check(value)) return ElementKind::Complex128;
  if (PyFloat_Check(value)) return ElementKind::Float64;
  if (PyLong_Check(value)) return ElementKind::Int64;
  throw_error(invalid_descriptor_error(),
              "cannot infer dtype from fill_value of type '" + strict_type_name(value) + "'");
}

// ---------------------------------------------------------------------------
// The functions

enum class FillKind { Zeros, Ones, Value };

Fill make_fill(FillKind kind, const ElementType& type, PyObject* value) {
  switch (kind) {
    case FillKind::Zeros: return constant_fill(type, 0.0);
    case FillKind::Ones: return constant_fill(type, 1.0);
    default: return value_fill(type, value);
  }
}

// Where fill_value sits when a function has one, and where dtype and device
// follow: (shape or x, [fill_value], *, dtype, device).
struct Parameters {
  Args a;
  size_t dtype_index;

  Parameters(CallArgs call, const char* name, const char* first, FillKind kind)
      : a(kind == FillKind::Value ? Args(name, call, {first, "fill_value", "dtype", "device"}, 2, 2)
                                  : Args(name, call, {first, "dtype", "device"}, 1, 1)),
        dtype_index(kind == FillKind::Value ? 2 : 1) {}

  PyObject* fill_value() const { return dtype_index == 2 ? a[1] : nullptr; }
  bool has_dtype() const { return a.present(dtype_index); }
  PyObject* dtype() const { return a[dtype_index]; }
  bool has_device() const { return a.present(dtype_index + 1); }
  PyObject* device() const { return a[dtype_index + 1]; }
};

// zeros, ones, full and empty.
Ref shape_function(CallArgs call, const char* name, FillKind kind) {
  const Parameters p(call, name, "shape", kind);
  const ShapeItems items = p.a.get<ShapeItems>(0);
  ElementType type = ElementKind::Float64;
  if (p.has_dtype())
    type = extract_dtype_arg(p.dtype());
  else if (kind == FillKind::Value)
    type = infer_fill_dtype(p.fill_value());
  reject_tier2_dtype(type);
  const DeviceValue device = extract_device_arg(p.device());
  std::vector<uint64_t> shape = extract_static_shape(items, "quilix." + std::string(name) + "()");
  return new_filled_tensor(type, std::move(shape), device, make_fill(kind, type, p.fill_value()));
}

// The _like forms. Only the element type, shape and device kind of x are
// taken, and the type is never inferred from fill_value.
Ref like_function(CallArgs call, const char* name, FillKind kind) {
  const Parameters p(call, name, "x", kind);
  PyObject* x = p.a[0];
  if (!is_tensor(x)) with_param_note("x", [&] { throw_cannot_convert(x, "Tensor"); });
  const auto& value = tensor_internal::tensor_value(x);
  BorrowFlag::Shared reading(value.borrow);
  const TensorDescriptor& source = value.record.descriptor;

  const ElementType type = p.has_dtype() ? extract_dtype_arg(p.dtype()) : source.element_type();
  reject_tier2_dtype(type);
  DeviceValue device;
  if (p.has_device()) {
    device = extract_device_arg(p.device());
  } else {
    device = from_python<DeviceValue>(value.record.device.get());
    device.device_id = 0;
  }
  return new_filled_tensor(type, source.shape(), device, make_fill(kind, type, p.fill_value()));
}

// One Python entry per function, over the two bodies above. empty is
// zero-filled like zeros: a tensor's bytes are never left as the heap had
// them.
template <Ref (*Body)(CallArgs, const char*, FillKind), const char* Name, FillKind Kind>
Ref entry(PyObject*, CallArgs call) {
  return Body(call, Name, Kind);
}

constexpr char kZeros[] = "zeros", kOnes[] = "ones", kFull[] = "full", kEmpty[] = "empty";
constexpr char kZerosLike[] = "zeros_like", kOnesLike[] = "ones_like",
               kFullLike[] = "full_like", kEmptyLike[] = "empty_like";

#define QLX_SHAPE_NOTES                                                                   \
  "\n\nParameters:\n"                                                                     \
  "    dtype   a quilix.Dtype (default: quilix.float64): a tier-1 type\n"              \
  "            (quilix.float32), quilix.dtype.complex64 or quilix.dtype.complex128\n"     \
  "    device  a quilix.Device (default: cpu); it labels the buffer, which is always\n"  \
  "            host memory, and the new tensor's device_id is 0\n"                         \
  "\nThe tensor is dense row-major and owns one 64-byte-aligned buffer."

#define QLX_LIKE_NOTES                                                                     \
  "\n\nThe element type, shape (dynamic extents included) and device kind come from x\n" \
  "unless dtype or device is given; nothing else of x is kept, so the result of a\n"      \
  "sparse x is dense row-major."

PyMethodDef g_functions[] = {
    method<&entry<&shape_function, kZeros, FillKind::Zeros>>(kZeros,
        "zeros(shape, *, dtype=None, device=None)\n--\n\n"
        "Return a new tensor of the given shape, filled with zeros."
        QLX_SHAPE_NOTES
        "\n\nExample:\n"
        "    >>> quilix.zeros([2, 3], dtype=quilix.float32).shape\n"
        "    (2, 3)"),
    method<&entry<&shape_function, kOnes, FillKind::Ones>>(kOnes,
        "ones(shape, *, dtype=None, device=None)\n--\n\n"
        "Return a new tensor of the given shape, filled with ones."
        QLX_SHAPE_NOTES),
    method<&entry<&shape_function, kFull, FillKind::Value>>(kFull,
        "full(shape, fill_value, *, dtype=None, device=None)\n--\n\n"
        "Return a new tensor of the given shape, filled with `fill_value`."
        QLX_SHAPE_NOTES
        "\n\nWithout dtype the type follows fill_value: bool gives bool, complex\n"
        "complex128, float float64 and int int64."),
    method<&entry<&shape_function, kEmpty, FillKind::Zeros>>(kEmpty,
        "empty(shape, *, dtype=None, device=None)\n--\n\n"
        "Return a new uninitialized tensor of the given shape and type."
        QLX_SHAPE_NOTES
        "\nIts bytes are zero: memory is never handed out as the allocator left it."),
    method<&entry<&like_function, kZerosLike, FillKind::Zeros>>(kZerosLike,
        "zeros_like(x, *, dtype=None, device=None)\n--\n\n"
        "Return a zeros tensor with the same shape and dtype as `x`."
        QLX_LIKE_NOTES),
    method<&entry<&like_function, kOnesLike, FillKind::Ones>>(kOnesLike,
        "ones_like(x, *, dtype=None, device=None)\n--\n\n"
        "Return an all-ones tensor with the same shape and dtype as `x`."
        QLX_LIKE_NOTES),
    method<&entry<&like_function, kFullLike, FillKind::Value>>(kFullLike,
        "full_like(x, fill_value, *, dtype=None, device=None)\n--\n\n"
        "Return a tensor filled with `fill_value` with the same shape and dtype as "
        "`x`."
        QLX_LIKE_NOTES
        "\nThe type is never inferred from fill_value."),
    method<&entry<&like_function, kEmptyLike, FillKind::Zeros>>(kEmptyLike,
        "empty_like(x, *, dtype=None, device=None)\n--\n\n"
        "Return an uninitialized tensor with the same shape and dtype as `x`."
        QLX_LIKE_NOTES
        "\nIts bytes are zero."),
};

#undef QLX_SHAPE_NOTES
#undef QLX_LIKE_NOTES

#ifdef QUILIX_TEST_HOOKS
// _test_float16_path(path=None): "portable" forces the portable conversion,
// "native" lets the processor's be used again; returns the path now in use,
// "f16c" or "portable".
Ref test_float16_path(PyObject*, CallArgs call) {
  Args a("_test_float16_path", call, {"path"}, 1, 0);
  if (a.present(0)) {
    const std::string path = a.get<std::string>(0);
    if (path != "portable" && path != "native")
      throw_error(PyExc_ValueError, "path must be 'portable' or 'native'");
    g_portable_float16.store(path == "portable", std::memory_order_relaxed);
  }
  const bool f16c = has_f16c() && !g_portable_float16.load(std::memory_order_relaxed);
  return to_python(f16c ? "f16c" : "portable");
}

PyMethodDef g_hooks[] = {
    method<&test_float16_path>("_test_float16_path",
                               "Chooses the float16 conversion path; returns the one in use."),
    kMethodEnd,
};
#endif

}  // namespace

// ---------------------------------------------------------------------------
// Shared pieces

ElementType extract_dtype_arg(PyObject* dtype) {
  if (!dtype || dtype == Py_None) return ElementKind::Float64;
  if (auto type = dtype_from_object(dtype)) return *type;
  throw_error(invalid_descriptor_error(),
              "dtype must be a quilix.Dtype, got " + strict_type_name(dtype));
}

bool is_tier1_or_complex(const ElementType& type) {
  return type.is_tier1() || type.kind() == ElementKind::Complex64 ||
         type.kind() == ElementKind::Complex128;
}

void reject_tier2_dtype(const ElementType& type) {
  if (is_tier1_or_complex(type)) return;
  throw_error(unsupported_error(), std::string("dtype '") + type.canonical_name() +
                                       "' is a Tier 2 type and is not supported by tensor "
                                       "constructors");
}

DeviceValue extract_device_arg(PyObject* device) {
  if (!device || device == Py_None)
    return DeviceValue{DeviceKind::Cpu, 0, MemoryClass::Standard};
  auto value = device_from_object(device);
  if (!value) throw_error(invalid_descriptor_error(), "device must be a quilix.Device");
  value->device_id = 0;
  return *value;
}

uint64_t shape_element_count(const std::vector<uint64_t>& shape) {
  if (has_dynamic_extent(shape)) return 0;
  if (auto count = element_count(shape)) return *count;
  throw_too_large(shape, "its element count does not fit in 64 bits");
}

uint64_t new_buffer_size(const ElementType& type, uint64_t count,
                         const std::vector<uint64_t>& shape) {
  const auto bytes = packed_byte_size(type, count);
  if (!bytes || *bytes > kMaxStoreLength)
    throw_too_large(shape, std::to_string(count) + " elements of " + type.canonical_name() +
                               " need more than the largest buffer of " +
                               std::to_string(kMaxStoreLength) + " bytes");
  return *bytes;
}

Ref tensor_from_new_buffer(BufferStore store, const ElementType& type,
                           std::vector<uint64_t> shape, const DeviceValue& device) {
  std::vector<BufferHandle> rows = {
      make_buffer_row(store.length(), device, SyncMode::ProducerSynced)};
  auto descriptor =
      TensorDescriptor::assemble(1, 0, type, std::move(shape), 0, TensorLayout(), std::move(rows),
                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  if (!descriptor.ok()) throw_core_error(descriptor.error(), "invalid tensor descriptor: ");
  Ref dtype = new_dtype_object(type);
  Ref device_obj = device_object(DeviceValue{device.kind, 0, device.memory_class});
  return create_tensor_object(TensorRecord(std::move(descriptor).value(), {}, std::move(dtype),
                                           std::move(device_obj), std::move(store)));
}

namespace creation_internal {

Element generate_sequence(const ElementType& type, double v) {
  switch (type.kind()) {
    case ElementKind::Float16: return integer_element(float16_bits(v), 2);
    case ElementKind::BFloat16: return integer_element(f64_to_bf16_bits(v), 2);
    case ElementKind::Float32: {
      Element e;
      const float f = static_cast<float>(v);
      std::memcpy(e.bytes.data(), &f, sizeof f);
      e.size = sizeof f;
      return e;
    }
    case ElementKind::Float64: {
      Element e;
      std::memcpy(e.bytes.data(), &v, sizeof v);
      e.size = sizeof v;
      return e;
    }
    case ElementKind::Int8: return saturated<int8_t>(v);
    case ElementKind::Uint8: return saturated<uint8_t>(v);
    case ElementKind::Int16: return saturated<int16_t>(v);
    case ElementKind::Uint16: return saturated<uint16_t>(v);
    case ElementKind::Int32: return saturated<int32_t>(v);
    case ElementKind::Uint32: return saturated<uint32_t>(v);
    case ElementKind::Int64: return saturated<int64_t>(v);
    case ElementKind::Uint64: return saturated<uint64_t>(v);
    case ElementKind::Complex64:
    case ElementKind::Complex128: return complex_element(type, v, 0.0);
    default:
      // bool is packed by bits and every other type refused before this.
      throw std::logic_error(std::string("no element bytes for ") + type.canonical_name());
  }
}

BufferStore repeated_element(const Element& element, uint64_t n) {
  const uint64_t bytes = n * element.size;
  BufferStore store = BufferStore::zeroed(bytes);
  if (bytes == 0) return store;
  uint8_t* data = store.writable_data();
  element.write_to(data);
  // Doubling copies: a few large memcpy calls instead of one per element.
  for (uint64_t done = element.size; done < bytes;) {
    const uint64_t chunk = std::min(done, bytes - done);
    std::memcpy(data + done, data, static_cast<size_t>(chunk));
    done += chunk;
  }
  return store;
}

BufferStore bool_bits(uint64_t n, bool value) {
  BufferStore store = BufferStore::zeroed(n / 8 + (n % 8 != 0));
  if (value && n > 0) {
    uint8_t* data = store.writable_data();
    std::memset(data, 0xFF, static_cast<size_t>(n / 8));
    if (n % 8) data[n / 8] = static_cast<uint8_t>((1u << (n % 8)) - 1);
  }
  return store;
}

}  // namespace creation_internal

void register_creation_functions(PyObject* module) {
  for (PyMethodDef& def : g_functions) add_function(module, &def);
  creation_internal::register_sequence_functions(module);
#ifdef QUILIX_TEST_HOOKS
  add_test_hooks(module, g_hooks);
#endif
}

}  // namespace quilix::py
