// sparse_coo, from_scipy and Tensor.to_scipy. Every component array is read
// through its NumPy array interface and taken over on its own by the copy
// rule, so an aligned component is borrowed even when its neighbour had to
// be copied. SciPy is imported only when a SciPy operation runs.
#include "python/interop/scipy.h"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/descriptor/descriptor.h"
#include "core/descriptor/sparse_indices.h"
#include "core/invariant.h"
#include "python/bind/errors.h"
#include "python/bind/registry.h"
#include "python/bind/shape.h"
#include "python/creation/creation.h"
#include "python/interop/modules.h"
#include "python/interop/numpy.h"
#include "python/tensor/tensor.h"
#include "python/tensor/tensor_internal.h"
#include "python/tensor/tensor_views.h"
#include "python/values/device.h"
#include "python/values/dtype.h"

namespace quilix::py {
namespace {

const ElementType kIndexType = ElementKind::Uint64;

Ref import_scipy_sparse() {
  return import_or_hint("scipy.sparse", "scipy is not installed; install with: pip install scipy");
}

// The interface address and nbytes describe the elements only when they
// fill one C-ordered run; anything else would have us read outside the
// array's memory.
void require_c_contiguous(PyObject* array, const std::string& name) {
  if (!c_contiguous_flag(array))
    throw_error(unsupported_error(), name + " must be C-contiguous; call numpy.ascontiguousarray(" +
                                         name + ") first");
}

// __array_interface__["shape"], negative extents read as 0.
std::vector<uint64_t> interface_shape(PyObject* array) {
  Ref interface = attribute(array, "__array_interface__");
  Ref shape = Ref::checked(PyObject_GetItem(interface.get(), to_python("shape").get()));
  std::vector<uint64_t> extents;
  for (int64_t extent : from_python<std::vector<int64_t>>(shape.get()))
    extents.push_back(extent < 0 ? 0 : static_cast<uint64_t>(extent));
  return extents;
}

std::string bracketed(const std::vector<uint64_t>& extents) {
  std::string text = "[";
  for (size_t i = 0; i < extents.size(); ++i)
    text += (i ? ", " : "") + std::to_string(extents[i]);
  return text + "]";
}

// One component array on its way into a tensor buffer.
struct Component {
  Ref array;             // the object the array interface was read from
  ArrayData data;
  const char* name;      // names the component in a CopyRequiredError
  const char* row_name;  // names its buffer-table row in a BufferError
};

// The tensor over `parts` (buffer 0 first): each component stored by the
// copy rule, its row declaring the stored region's natural alignment, the
// descriptor assembled from `layout`, and the components held to the
// lengths the layout implies. A SciPy matrix's nnz, shape and arrays are
// not kept consistent when a caller assigns them, and an array-like may
// describe itself differently each time its interface is read, so the
// shapes checked earlier do not vouch for the bytes stored: a tensor whose
// buffers are shorter than its layout declares would send every consumer
// past their ends.
Ref sparse_tensor(ElementType element_type, std::vector<uint64_t> shape, TensorLayout layout,
                  std::vector<Component>& parts, CopyMode copy) {
  // Released together if any later step fails.
  std::vector<BufferStore> stores;
  stores.reserve(parts.size());
  for (Component& part : parts)
    stores.push_back(array_data_store(part.data, std::move(part.array), copy, part.name));

  std::vector<BufferHandle> rows;
  rows.reserve(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    const BufferStore& store = stores[i];
    auto row = BufferHandle::make(store.length(), natural_alignment(store.data(), store.length()),
                                  DeviceKind::Cpu, SyncMode::ProducerSynced);
    if (!row.ok())
      throw_error(buffer_error(), std::string(parts[i].row_name) + ": " + row.error().message());
    rows.push_back(row.value());
  }

  auto descriptor = TensorDescriptor::assemble(1, 0, element_type, std::move(shape), 0,
                                               std::move(layout), std::move(rows), std::nullopt,
                                               std::nullopt, std::nullopt, std::nullopt);
  if (!descriptor.ok()) throw_core_error(descriptor.error(), "invalid descriptor: ");
  std::vector<uint64_t> sizes;
  for (const BufferStore& store : stores) sizes.push_back(store.length());
  check_buffer_plan(descriptor.value(), sizes);

  Ref dtype = new_dtype_object(element_type);
  Ref device = device_object(DeviceValue{});  // cpu, standard memory, device_id 0
  BufferStore main = std::move(stores.front());
  stores.erase(stores.begin());
  return create_tensor_object(TensorRecord(std::move(descriptor).value(), std::move(stores),
                                           std::move(dtype), std::move(device), std::move(main)));
}

// ---------------------------------------------------------------------------
// sparse_coo

Ref sparse_coo(PyObject*, CallArgs call) {
  enum : size_t { kValues, kIndices, kShape, kCopy };
  Args a("sparse_coo", call, {"values", "indices", "shape", "copy"}, 3, 3);
  const ShapeItems shape_items = a.get<ShapeItems>(kShape);
  const CopyMode copy = copy_argument(a, kCopy);
  std::vector<uint64_t> shape = extract_static_shape(shape_items, "quilix.sparse_coo()");
  const uint64_t rank = shape.size();

  PyObject* indices = a[kIndices];
  require_c_contiguous(indices, "indices");
  const std::vector<uint64_t> index_shape = interface_shape(indices);
  if (index_shape.size() != 2)
    throw_error(invalid_descriptor_error(),
                "indices must be a 2-D array of shape [nnz, rank]; got " +
                    std::to_string(index_shape.size()) + "-D");
  if (index_shape[1] != rank)
    throw_error(invalid_descriptor_error(), "indices.shape[1] (" + std::to_string(index_shape[1]) +
                                                ") must equal the tensor rank (" +
                                                std::to_string(rank) + ")");
  const uint64_t nnz = index_shape[0];
  ArrayData index_data = read_array_interface(indices);
  if (!(index_data.element_type == kIndexType))
    throw_error(unsupported_error(), "indices must be uint64; got " +
                                         index_data.element_type.debug_string() +
                                         ". Cast first: indices.astype(numpy.uint64)");

  PyObject* values = a[kValues];
  require_c_contiguous(values, "values");
  const std::vector<uint64_t> value_shape = interface_shape(values);
  if (value_shape.size() != 1 || value_shape[0] != nnz)
    throw_error(invalid_descriptor_error(), "values must be a 1-D array of length nnz (" +
                                                std::to_string(nnz) + "); got shape " +
                                                bracketed(value_shape));
  ArrayData value_data = read_array_interface(values);

  const ElementType element_type = value_data.element_type;
  std::vector<Component> parts;
  parts.push_back({Ref::borrow(values), std::move(value_data), "values", "values buffer"});
  parts.push_back({Ref::borrow(indices), std::move(index_data), "indices", "indices buffer"});
  return sparse_tensor(element_type, std::move(shape), CooLayout{nnz, false}, parts, copy);
}

// ---------------------------------------------------------------------------
// from_scipy

constexpr char kCooRefusal[] =
    "from_scipy does not support COO (SciPy stores row/col as two separate arrays; Quilix needs "
    "a single packed [nnz, rank] uint64 buffer). Repack and use quilix.sparse_coo: indices = "
    "np.stack([m.row, m.col], axis=1).astype(np.uint64); quilix.sparse_coo(m.data, indices, "
    "m.shape)";

Ref from_scipy(PyObject*, CallArgs call) {
  Args a("from_scipy", call, {"matrix", "copy"}, 1, 1);
  const CopyMode copy = copy_argument(a, 1);
  import_scipy_sparse();
  PyObject* matrix = a[0];

  const std::string format = from_python<std::string>(attribute(matrix, "format").get());
  if (format == "coo") throw_error(unsupported_error(), kCooRefusal);
  if (format != "csr" && format != "csc")
    throw_error(unsupported_error(), "from_scipy does not support '" + format +
                                         "' format; only 'csr' and 'csc' are supported");
  const bool csr = format == "csr";

  const auto signed_shape = from_python<std::vector<int64_t>>(attribute(matrix, "shape").get());
  if (signed_shape.size() != 2)
    throw_error(invalid_descriptor_error(), "scipy sparse matrix must be rank-2");
  std::vector<uint64_t> shape;
  for (int64_t extent : signed_shape) {
    if (extent < 0)
      throw_error(invalid_descriptor_error(),
                  "scipy matrix shape must have non-negative dimensions");
    shape.push_back(static_cast<uint64_t>(extent));
  }
  const auto nnz = from_python<uint64_t>(attribute(matrix, "nnz").get());

  // Each array object is read once and kept: the tensor borrows the arrays
  // the matrix held at the call, whatever it holds later.
  auto read = [](Ref array, const char* name, const char* row_name) {
    require_c_contiguous(array.get(), name);
    ArrayData data = read_array_interface(array.get());
    return Component{std::move(array), std::move(data), name, row_name};
  };
  std::vector<Component> parts;
  parts.push_back(read(attribute(matrix, "data"), "matrix.data", "values buffer"));
  Ref indices = attribute(matrix, "indices");
  Ref indptr = attribute(matrix, "indptr");
  parts.push_back(read(std::move(indices), "matrix.indices", "index buffer 0"));
  parts.push_back(read(std::move(indptr), "matrix.indptr", "index buffer 1"));
  const char* const index_fields[] = {"indices", "indptr"};
  for (size_t k = 0; k < 2; ++k) {
    const ElementType& type = parts[1 + k].data.element_type;
    const std::string field = index_fields[k];
    if (!(type == kIndexType))
      throw_error(unsupported_error(), "from_scipy requires uint64 index arrays; got '" +
                                           type.debug_string() + "' for '" + field +
                                           "'. Cast first: matrix." + field + " = matrix." +
                                           field + ".astype(np.uint64)");
  }
  const ElementType element_type = parts[0].data.element_type;
  TensorLayout layout = csr ? TensorLayout(CsrLayout{nnz}) : TensorLayout(CscLayout{nnz});
  return sparse_tensor(element_type, std::move(shape), std::move(layout), parts, copy);
}

// ---------------------------------------------------------------------------
// Tensor.to_scipy

// The bytes of buffer `index`, none when the tensor has no such buffer.
std::span<const uint8_t> store_bytes(const TensorRecord& record, size_t index) {
  const BufferStore* store = record.store(index);
  if (!store || store->length() == 0) return {};
  return {store->data(), static_cast<size_t>(store->length())};
}

// A component view of `tensor` as the NumPy array that shares its memory.
Ref component_array(PyObject* tensor, const char* view) {
  Ref component = attribute(tensor, view);
  return Ref::checked(PyObject_CallMethod(component.get(), "__array__", nullptr));
}

PyMethodDef g_functions[] = {
    method<&sparse_coo>(
        "sparse_coo",
        "sparse_coo(values, indices, shape, *, copy=None)\n--\n\n"
        "Construct a COO `Tensor` from packed component arrays, zero-copy.\n"
        "\n"
        "values   1-D C-contiguous array of the nnz stored elements\n"
        "indices  C-contiguous uint64 array of shape [nnz, rank]: row j holds the\n"
        "         coordinates of values[j]\n"
        "shape    the tensor's extents, all known\n"
        "copy     None borrows each 64-byte-aligned array and copies the others,\n"
        "         False borrows or raises CopyRequiredError, True always copies\n"
        "\n"
        "Example:\n"
        "    >>> values = numpy.array([5.0, 7.0], dtype=numpy.float32)\n"
        "    >>> indices = numpy.array([[0, 0], [1, 1]], dtype=numpy.uint64)\n"
        "    >>> quilix.sparse_coo(values, indices, [2, 2]).nnz\n"
        "    2"),
    method<&from_scipy>(
        "from_scipy",
        "from_scipy(matrix, *, copy=None)\n--\n\n"
        "Wrap a `scipy.sparse` matrix as a `quilix.Tensor` without copying.\n"
        "\n"
        "matrix  a CSR or CSC matrix or array whose indices and indptr are uint64\n"
        "        (matrix.indices = matrix.indices.astype(numpy.uint64), likewise indptr)\n"
        "copy    None borrows each 64-byte-aligned array and copies the others,\n"
        "        False borrows or raises CopyRequiredError, True always copies\n"
        "\n"
        "The tensor keeps the matrix's data, indices and indptr arrays alive, so it\n"
        "stays valid when the matrix later replaces them."),
    kMethodEnd,
};

}  // namespace

Ref tensor_to_scipy(PyObject* tensor) {
  bool csr = false;
  {
    const auto& value = tensor_internal::tensor_value(tensor);
    BorrowFlag::Shared borrow(value.borrow);
    const TensorDescriptor& d = value.record.descriptor;
    if (!is_tier1_or_complex(d.element_type()))
      throw_error(unsupported_error(), std::string("to_scipy is not supported for '") +
                                           d.element_type().canonical_name() +
                                           "'; SciPy has no equivalent dtype");
    const LayoutKind kind = d.layout().kind();
    if (kind == LayoutKind::Coo)
      throw_error(unsupported_error(),
                  "to_scipy is not supported for COO tensors; access .values and .indices "
                  "directly and construct scipy.sparse.coo_matrix manually");
    if (kind != LayoutKind::Csr && kind != LayoutKind::Csc)
      throw_error(unsupported_error(), std::string("to_scipy is not supported for a ") +
                                           d.layout().name() +
                                           " tensor; only csr and csc map to scipy.sparse "
                                           "matrix types");
    csr = kind == LayoutKind::Csr;
    // The index check below reads the index buffers.
    check_host_can_read(value.record);
  }
  Ref sparse = import_scipy_sparse();
  Ref data = component_array(tensor, "values");
  Ref indices = component_array(tensor, csr ? "col_indices" : "row_indices");
  Ref indptr = component_array(tensor, csr ? "row_ptr" : "col_ptr");

  Ref extents;
  {
    const auto& value = tensor_internal::tensor_value(tensor);
    BorrowFlag::Shared borrow(value.borrow);
    const std::vector<uint64_t>& shape = value.record.descriptor.shape();
    // Every door holds a CSR or CSC layout to rank 2.
    if (QLX_NEVER(shape.size() < 2))
      throw_error(invalid_descriptor_error(),
                  std::string("to_scipy needs the two extents (rows, cols) of a matrix; this ") +
                      (csr ? "csr" : "csc") + " tensor has " + std::to_string(shape.size()));
    // SciPy's kernels index with these arrays as they are; the views above
    // vouch that the stores are host memory the size the layout declares.
    const Status indices_ok =
        check_compressed_indices(value.record.descriptor.layout(), shape,
                                 store_bytes(value.record, 1), store_bytes(value.record, 2));
    if (!indices_ok.ok()) throw_core_error(indices_ok.error());
    extents = tuple_from(2, [&](size_t i) { return to_python(shape[i]); });
  }
  Ref kwargs = Ref::checked(PyDict_New());
  check_status(PyDict_SetItemString(kwargs.get(), "shape", extents.get()));
  check_status(PyDict_SetItemString(kwargs.get(), "copy", Py_False));
  Ref components = tuple_from(3, [&](size_t i) { return i == 0 ? data : i == 1 ? indices : indptr; });
  Ref arguments = tuple_from(1, [&](size_t) { return components; });
  Ref matrix_class = attribute(sparse.get(), csr ? "csr_matrix" : "csc_matrix");
  return Ref::checked(PyObject_Call(matrix_class.get(), arguments.get(), kwargs.get()));
}

void register_sparse_coo(PyObject* module) { add_function(module, &g_functions[0]); }

void register_from_scipy(PyObject* module) { add_function(module, &g_functions[1]); }

}  // namespace quilix::py
