// arange, linspace and eye: new tensors whose values follow a rule. Every
// value of arange and linspace is computed in float64 from its own index
// (index times step plus start), never by repeated addition, so rounding
// error does not pile up along the sequence; it is then narrowed to the
// element type.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/bind/errors.h"
#include "python/bind/registry.h"
#include "python/creation/creation.h"
#include "python/creation/creation_internal.h"

namespace quilix::py::creation_internal {
namespace {

// i * step + start with the product rounded before the sum: two statements,
// so no compiler fuses them into one multiply-add, whose single rounding
// would give other values on processors that have it.
double at_index(uint64_t i, double step, double start) {
  const double offset = static_cast<double>(i) * step;
  return offset + start;
}

// A new store of `count` elements, element i being generate_sequence of
// value(i).
template <class Value>
BufferStore sequence_store(const ElementType& type, uint64_t count,
                           const std::vector<uint64_t>& shape, Value value) {
  const uint64_t bytes = new_buffer_size(type, count, shape);
  BufferStore store = BufferStore::zeroed(bytes);
  uint8_t* data = store.writable_data();
  uint64_t at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const Element e = generate_sequence(type, value(i));
    e.write_to(data + at);
    at += e.size;
  }
  return store;
}

// The count of arange: ceil((hi - lo) / step), none for a result that is not
// positive (NaN included), saturated at the largest 64-bit count.
uint64_t arange_count(double lo, double hi, double step) {
  const double n = std::ceil((hi - lo) / step);
  if (!(n > 0)) return 0;
  if (n >= 18446744073709551616.0) return ~uint64_t{0};
  return static_cast<uint64_t>(n);
}

Ref arange(PyObject*, CallArgs call) {
  Args a("arange", call, {"start", "stop", "step", "dtype", "device"}, 3, 1);
  // The interpreter's own float conversion, with no parameter note.
  const double start = from_python<double>(a[0]);
  const bool has_stop = a.present(1);
  const bool has_step = a.present(2);
  const double stop = has_stop ? from_python<double>(a[1]) : 0.0;
  const double step = has_step ? from_python<double>(a[2]) : 1.0;
  if (step == 0.0) throw_error(invalid_descriptor_error(), "arange: step must not be zero");

  ElementType type = ElementKind::Int64;
  if (a.present(3)) {
    type = extract_dtype_arg(a[3]);
  } else if (PyFloat_Check(a[0]) || (has_stop && PyFloat_Check(a[1])) ||
             (has_step && PyFloat_Check(a[2]))) {
    type = ElementKind::Float64;
  }
  reject_tier2_dtype(type);
  const double lo = has_stop ? start : 0.0;
  const double hi = has_stop ? stop : start;
  const uint64_t count = arange_count(lo, hi, step);
  const DeviceValue device = extract_device_arg(a[4]);
  if (type.kind() == ElementKind::Bool)
    throw_error(unsupported_error(), "arange does not support dtype=bool; use zeros/ones instead");

  std::vector<uint64_t> shape = {count};
  BufferStore store = sequence_store(type, count, shape, [&](uint64_t i) {
    return at_index(i, step, lo);
  });
  return tensor_from_new_buffer(std::move(store), type, std::move(shape), device);
}

Ref linspace(PyObject*, CallArgs call) {
  Args a("linspace", call, {"start", "stop", "num", "dtype", "device", "endpoint"}, 3, 3);
  const auto start = a.get<double>(0);
  const auto stop = a.get<double>(1);
  const auto num = a.get<int64_t>(2);
  const bool endpoint = a.given(5) ? a.get<bool>(5) : true;
  if (num < 0)
    throw_error(invalid_descriptor_error(),
                "linspace: num must be non-negative, got " + std::to_string(num));
  const ElementType type = extract_dtype_arg(a[3]);
  reject_tier2_dtype(type);
  if (type.kind() == ElementKind::Bool)
    throw_error(unsupported_error(), "linspace does not support dtype=bool");
  const DeviceValue device = extract_device_arg(a[4]);

  const auto count = static_cast<uint64_t>(num);
  std::vector<uint64_t> shape = {count};
  const double divisions = static_cast<double>(endpoint ? num - 1 : num);
  const double step = count >= 2 ? (stop - start) / divisions : 0.0;
  BufferStore store = sequence_store(type, count, shape, [&](uint64_t i) {
    if (count == 1) return start;
    // The last value is stop itself, which i * step + start can miss by
    // a rounding.
    if (endpoint && i == count - 1) return stop;
    return at_index(i, step, start);
  });
  return tensor_from_new_buffer(std::move(store), type, std::move(shape), device);
}

Ref eye(PyObject*, CallArgs call) {
  Args a("eye", call, {"n_rows", "n_cols", "k", "dtype", "device"}, 2, 1);
  const auto n_rows = a.get<int64_t>(0);
  const std::optional<int64_t> given_cols = a.opt<int64_t>(1);
  const int64_t k = a.given(2) ? a.get<int64_t>(2) : 0;
  if (n_rows < 0)
    throw_error(invalid_descriptor_error(),
                "eye: n_rows must be non-negative, got " + std::to_string(n_rows));
  if (given_cols && *given_cols < 0)
    throw_error(invalid_descriptor_error(),
                "eye: n_cols must be non-negative, got " + std::to_string(*given_cols));
  const int64_t n_cols = given_cols.value_or(n_rows);
  const ElementType type = extract_dtype_arg(a[3]);
  reject_tier2_dtype(type);
  const DeviceValue device = extract_device_arg(a[4]);

  std::vector<uint64_t> shape = {static_cast<uint64_t>(n_rows), static_cast<uint64_t>(n_cols)};
  const uint64_t count = shape_element_count(shape);
  BufferStore store = BufferStore::zeroed(new_buffer_size(type, count, shape));
  // Rows i with 0 <= i + k < n_cols, counted without overflow for any k.
  const __int128 first = k < 0 ? -static_cast<__int128>(k) : 0;
  const __int128 end = std::min<__int128>(n_rows, static_cast<__int128>(n_cols) - k);
  uint8_t* data = store.writable_data();
  const bool bits = type.kind() == ElementKind::Bool;
  const Element one = bits ? Element{} : generate_sequence(type, 1.0);
  for (__int128 i = first; i < end; ++i) {
    const auto index = static_cast<uint64_t>(i * n_cols + i + k);
    if (bits)
      data[index / 8] = static_cast<uint8_t>(data[index / 8] | (1u << (index % 8)));
    else
      one.write_to(data + index * one.size);
  }
  return tensor_from_new_buffer(std::move(store), type, std::move(shape), device);
}

PyMethodDef g_functions[] = {
    method<&arange>("arange",
        "arange(start, stop=None, step=None, *, dtype=None, device=None)\n--\n\n"
        "Return evenly spaced values over a given interval.\n\n"
        "With one bound the values run from 0 up to start; with two from start up\n"
        "to stop, stop excluded. Value i is i * step + start, computed in float64\n"
        "and narrowed to dtype (integers truncated toward zero and saturated).\n"
        "Without dtype the result is float64 when start, stop or step is a float\n"
        "and int64 otherwise; bool is refused.\n\n"
        "Example:\n"
        "    >>> quilix.arange(2, 7, 2).shape\n"
        "    (3,)"),
    method<&linspace>("linspace",
        "linspace(start, stop, num, *, dtype=None, device=None, endpoint=True)\n--\n\n"
        "Return `num` evenly spaced values in the closed interval `[start, stop]`.\n\n"
        "With endpoint=False stop itself is left out and the values are num steps\n"
        "of (stop - start) / num. The dtype defaults to float64; bool is refused."),
    method<&eye>("eye",
        "eye(n_rows, n_cols=None, *, k=0, dtype=None, device=None)\n--\n\n"
        "Return a 2-D tensor with ones on the k-th diagonal and zeros elsewhere.\n\n"
        "n_cols defaults to n_rows; k > 0 is above the main diagonal, k < 0 below.\n"
        "The dtype defaults to float64; bool is accepted and packed by bits."),
};

}  // namespace

void register_sequence_functions(PyObject* module) {
  for (PyMethodDef& def : g_functions) add_function(module, &def);
}

}  // namespace quilix::py::creation_internal
