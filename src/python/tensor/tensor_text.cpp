// The text form of a Tensor: values rendered by NumPy for small dense CPU
// tensors, a metadata summary otherwise, and the sparse summary whose detail
// the print option sparse_display chooses. Rendering never fails because of
// the values: an ordinary error there falls back to the metadata form.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/descriptor/shape_math.h"
#include "core/invariant.h"
#include "python/bind/errors.h"
#include "python/bind/quoting.h"
#include "python/layout/layout.h"
#include "python/tensor/print_options.h"
#include "python/tensor/tensor.h"
#include "python/tensor/tensor_internal.h"
#include "python/values/device.h"

namespace quilix::py::tensor_internal {
namespace {

// Runs `f`; an ordinary Python error (an Exception subclass) or exhausted
// memory gives nullopt. KeyboardInterrupt, SystemExit and the internal-fault
// exception are not display problems and go on.
template <class F>
auto attempt(F&& f) -> std::optional<decltype(f())> {
  try {
    return f();
  } catch (const PyErrorSet&) {
    if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_Exception)) throw;
    PyErr_Clear();
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::string text_of(PyObject* str) { return message_text(str); }

// The NumPy dtype name of an element type that can show its values; the
// names agree with ours. bfloat16 and the narrow floats have none.
const char* numpy_name(const ElementType& type) {
  switch (type.kind()) {
    case ElementKind::Float16:
    case ElementKind::Float32:
    case ElementKind::Float64:
    case ElementKind::Int8:
    case ElementKind::Uint8:
    case ElementKind::Int16:
    case ElementKind::Uint16:
    case ElementKind::Int32:
    case ElementKind::Uint32:
    case ElementKind::Int64:
    case ElementKind::Uint64:
    case ElementKind::Bool:
    case ElementKind::Complex64:
    case ElementKind::Complex128:
      return type.canonical_name();
    default:
      return nullptr;
  }
}

bool is_eligible(const TensorRecord& t) {
  const auto device = device_from_object(t.device.get());
  if (!device || !device->kind.is_cpu()) return false;
  const ElementKind kind = t.descriptor.element_type().kind();
  if (kind != ElementKind::BFloat16 && !numpy_name(t.descriptor.element_type())) return false;
  return !has_dynamic_extent(t.descriptor.shape());
}

// Gathering up to this many bytes is always allowed, whatever the buffer.
constexpr uint64_t kGatherFloor = uint64_t{1} << 26;

[[noreturn]] void cannot_render(const std::string& why) {
  throw_error(unsupported_error(), "cannot display the values: " + why);
}

// The elements of the main buffer in logical C order, one whole byte per
// bool: bools are stored eight to a byte, lowest bit first.
std::vector<uint8_t> logical_bytes(const TensorRecord& t) {
  const TensorDescriptor& d = t.descriptor;
  const ElementType type = d.element_type();
  const TensorLayout& layout = d.layout();
  const std::vector<uint64_t>& shape = d.shape();
  // Tiled and curve layouts keep elements in an order of their own, and the
  // other kinds are not one dense array: showing their bytes as one would
  // show the wrong values.
  if (layout.kind() != LayoutKind::RowMajor && layout.kind() != LayoutKind::ColMajor &&
      layout.kind() != LayoutKind::Strided)
    cannot_render(std::string("a ") + layout.name() + " tensor has no plain element order");
  const auto count = element_count_in_order(shape);
  if (!count) cannot_render("too many elements");
  // Positions are counted in bits for bool and in bytes otherwise, from the
  // start of the buffer; 128 bits hold every product below without overflow.
  const bool bits = type.kind() == ElementKind::Bool;
  const uint64_t width = bits ? 1 : element_bytes(type, std::nullopt, 1);
  const __int128 unit = bits ? 8 : 1;
  const __int128 first = static_cast<__int128>(d.byte_offset()) * unit;
  const __int128 end = static_cast<__int128>(t.buffer.length()) * unit;
  const auto strides = element_strides(layout, shape);
  if (!strides) cannot_render("the strides do not match the shape");
  const auto reach = element_reach(shape, *strides);
  if (!reach || reach->overflow) cannot_render("the strides do not fit in 64 bits");
  if (layout.kind() == LayoutKind::Strided) {
    // Every door holds a strided layout's reach to its buffer.
    if (QLX_NEVER(!reach->empty &&
                  (first + static_cast<__int128>(reach->lowest) * width < 0 ||
                   first + (static_cast<__int128>(reach->highest) + 1) * width > end)))
      cannot_render("the strides reach outside the buffer");
  } else if (first + static_cast<__int128>(element_bytes(type, std::nullopt, *count)) * unit !=
             end) {
    // A buffer that is not exactly the elements' size is not one array of
    // this shape.
    cannot_render("the buffer length does not match the shape");
  }
  // A display is not worth gathering more than a bounded multiple of what
  // is stored. Every door holds even overlapping strides (a zero stride) to
  // a buffer that could store every element, so the bound is never met.
  const uint64_t stored = t.buffer.length();
  const uint64_t scaled = stored > (uint64_t{1} << 60) ? ~uint64_t{0} : stored * 8;
  const uint64_t limit = std::max(scaled, kGatherFloor);
  if (QLX_NEVER(*count > limit / width)) cannot_render("too many elements to display");
  std::vector<uint8_t> out(static_cast<size_t>(*count * width));
  if (*count == 0) return out;
  check_host_can_read(t);
  const uint8_t* data = t.buffer.data();
  if (layout.kind() == LayoutKind::RowMajor && !bits) {
    std::memcpy(out.data(), data + d.byte_offset(), out.size());
    return out;
  }
  // Walk the indices in C order (last axis fastest), keeping the linear
  // element index of the current position.
  const size_t rank = shape.size();
  std::vector<uint64_t> index(rank, 0);
  int64_t at = 0;
  for (uint64_t n = 0; n < *count; ++n) {
    const auto position = static_cast<uint64_t>(first + static_cast<__int128>(at) * width);
    if (bits)
      out[n] = (data[position / 8] >> (position % 8)) & 1;
    else
      std::memcpy(out.data() + n * width, data + position, width);
    for (size_t k = rank; k-- > 0;) {
      if (++index[k] < shape[k]) {
        at += (*strides)[k];
        break;
      }
      at -= static_cast<int64_t>(index[k] - 1) * (*strides)[k];
      index[k] = 0;
    }
  }
  return out;
}

// NumPy's array2string of the tensor's values. Throws on any failure.
std::string render_values(const TensorRecord& t) {
  const char* name = numpy_name(t.descriptor.element_type());
  if (!name) cannot_render("no numpy dtype for this element type");
  Ref numpy = Ref::checked(PyImport_ImportModule("numpy"));
  const std::vector<uint8_t> bytes = logical_bytes(t);
  Ref data = Ref::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<Py_ssize_t>(bytes.size())));
  Ref frombuffer = Ref::checked(PyObject_GetAttrString(numpy.get(), "frombuffer"));
  Ref args = Ref::checked(PyTuple_Pack(1, data.get()));
  Ref kwargs = Ref::checked(PyDict_New());
  check_status(PyDict_SetItemString(kwargs.get(), "dtype", to_python(name).get()));
  Ref flat = Ref::checked(PyObject_Call(frombuffer.get(), args.get(), kwargs.get()));
  Ref dims = ints_to_list(t.descriptor.shape());
  Ref shaped = Ref::checked(PyObject_CallMethod(flat.get(), "reshape", "(O)", dims.get()));
  Ref text = Ref::checked(PyObject_CallMethod(numpy.get(), "array2string", "(O)", shaped.get()));
  if (!PyUnicode_Check(text.get())) cannot_render("array2string did not return a str");
  return text_of(text.get());
}

std::optional<std::string> try_render_values(const TensorRecord& t) {
  if (!is_eligible(t)) return std::nullopt;
  return attempt([&] { return render_values(t); });
}

std::string device_text(const TensorRecord& t) {
  if (auto device = device_from_object(t.device.get())) return format_device_repr(*device);
  Ref text = Ref::checked(PyObject_Repr(t.device.get()));
  return text_of(text.get());
}

// The str of each named component view of `self`, in the order asked.
std::string component_text(PyObject* self, const TensorLayout& layout) {
  Ref numpy = Ref::checked(PyImport_ImportModule("numpy"));
  auto str_of = [&](const char* attribute) {
    Ref view = Ref::checked(PyObject_GetAttrString(self, attribute));
    Ref text = Ref::checked(PyObject_Str(view.get()));
    return text_of(text.get());
  };
  const std::string values = str_of("values");
  switch (layout.kind()) {
    case LayoutKind::Coo:
      return "indices=" + str_of("indices") + ", values=" + values;
    case LayoutKind::Csr: {
      const std::string col_indices = str_of("col_indices");
      return "values=" + values + ", col_indices=" + col_indices + ", row_ptr=" + str_of("row_ptr");
    }
    case LayoutKind::Csc: {
      const std::string row_indices = str_of("row_indices");
      return "values=" + values + ", row_indices=" + row_indices + ", col_ptr=" + str_of("col_ptr");
    }
    default:
      throw_error(unsupported_error(),
                  std::string("no component display for a ") + layout.name() + " tensor");
  }
}

std::string sparse_form(PyObject* self, const TensorRecord& t) {
  const TensorDescriptor& d = t.descriptor;
  const std::string head = std::string("quilix.Tensor(layout='") + d.layout().name() +
                           "', shape=" + shape_text(d.shape()) +
                           ", nnz=" + std::to_string(sparse_nnz(d.layout())) +
                           ", dtype=" + d.element_type().canonical_name();
  if (sparse_display_is_content()) {
    if (auto components = attempt([&] { return component_text(self, d.layout()); }))
      return head + ", " + *components + ")";
  }
  return head + ")";
}

std::string format_tensor(PyObject* self, const TensorRecord& t) {
  const TensorDescriptor& d = t.descriptor;
  if (is_sparse_matrix_layout(d.layout().kind())) return sparse_form(self, t);
  if (auto values = try_render_values(t))
    return "quilix.Tensor(" + *values + ", dtype=" + d.element_type().canonical_name() + ")";
  return "quilix.Tensor(shape=" + shape_text(d.shape()) +
         ", dtype=" + d.element_type().canonical_name() + ", device=" + device_text(t) + ")";
}

}  // namespace

Ref tensor_repr(PyObject* self) {
  const TensorValue& value = tensor_value(self);
  BorrowFlag::Shared borrow(value.borrow);
  return to_python(format_tensor(self, value.record));
}

Ref tensor_str(PyObject* self) {
  const TensorValue& value = tensor_value(self);
  BorrowFlag::Shared borrow(value.borrow);
  const TensorRecord& t = value.record;
  if (is_dense_layout(t.descriptor.layout().kind())) {
    if (auto values = try_render_values(t)) return to_python(*values);
  }
  return to_python(format_tensor(self, t));
}

}  // namespace quilix::py::tensor_internal
