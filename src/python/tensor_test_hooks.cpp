// Compiled only when QUILIX_TEST_HOOKS is on: builds Tensor records from a
// template and raw buffers without the buffer plan, so tests can reach
// cheaply what only a foreign producer makes (sync modes other than
// producer_synced, misaligned borrowed memory, byte offsets) and show
// consumers records that no door hands out.
#ifdef QUILIX_TEST_HOOKS
#include <string>
#include <utility>
#include <vector>

#include "core/descriptor/descriptor.h"
#include "python/buffer.h"
#include "python/errors.h"
#include "python/layout/mod.h"
#include "python/registry.h"
#include "python/shape.h"
#include "python/tensor.h"
#include "python/tensor_internal.h"

namespace quilix::py::tensor_internal {
namespace {

// _test_tensor_from_parts(template, buffers, shape=None, layout=None,
//                         sync_modes=None, byte_offset=0, borrow=False,
//                         check=False)
// A tensor with the template's element type, device and extension section,
// and the given buffers (copied, or with borrow=True borrowed from the
// objects themselves, which must keep their memory in place: bytes or a
// memoryview of bytes). Rows declare each buffer's length; the shape,
// layout, per-row sync modes and byte offset can be replaced. The record is
// assembled but not checked against its buffers, so consumers can be shown
// records no door hands out, unless check=True applies the buffer plan
// every door applies.
Ref test_tensor_from_parts(PyObject*, CallArgs call) {
  Args a("_test_tensor_from_parts", call,
         {"template", "buffers", "shape", "layout", "sync_modes", "byte_offset", "borrow", "check"},
         2, 2);
  if (!is_tensor(a[0])) throw_error(PyExc_TypeError, "template must be a Tensor");
  const TensorRecord& source = tensor_record(a[0]);
  const TensorDescriptor& sd = source.descriptor;
  Ref items = Ref::checked(PySequence_Tuple(a[1]));
  const Py_ssize_t n = PyTuple_Size(items.get());
  std::vector<uint64_t> shape = a.present(2) ? parse_shape(a.get<ShapeItems>(2)) : sd.shape();
  TensorLayout layout = a.present(3) ? layout_from_object(a[3]) : sd.layout();
  std::vector<uint8_t> sync_modes;
  if (a.present(4)) {
    for (uint32_t m : a.get<std::vector<uint32_t>>(4))
      sync_modes.push_back(static_cast<uint8_t>(m));
  }
  const uint64_t byte_offset = a.present(5) ? a.get<uint64_t>(5) : 0;
  const bool borrow = a.present(6) && a.get<bool>(6);
  const bool check_plan = a.present(7) && a.get<bool>(7);

  const BufferHandle& first = sd.buffers().front();
  std::vector<BufferHandle> rows;
  std::vector<BufferStore> stores;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GetItem(items.get(), i);
    auto view = BufferView::acquire(item);
    if (!view) throw_error(PyExc_TypeError, "buffers must be bytes-like");
    BufferHandle row = first;
    row.byte_size = view->length();
    row.alignment = view->length() == 0 ? 1 : MIN_BUFFER_ALIGNMENT;
    if (static_cast<size_t>(i) < sync_modes.size()) {
      auto mode = sync_mode_from_byte(sync_modes[static_cast<size_t>(i)]);
      if (!mode.ok()) throw_core_error(mode.error());
      row.sync_mode = *mode;
    }
    rows.push_back(row);
    if (borrow)
      stores.push_back(
          BufferStore::Borrowed(Ref::borrow(item), view->data(), view->length(), true));
    else
      stores.push_back(copy_to_aligned(view->data(), view->length()));
  }
  auto descriptor = TensorDescriptor::assemble(1, 0, sd.element_type(), std::move(shape),
                                               byte_offset, std::move(layout), std::move(rows),
                                               std::nullopt, std::nullopt, std::nullopt,
                                               sd.extension_type());
  if (!descriptor.ok()) throw_core_error(descriptor.error(), "invalid tensor descriptor: ");
  if (check_plan) {
    std::vector<uint64_t> sizes;
    for (const BufferStore& store : stores) sizes.push_back(store.length());
    check_buffer_plan(*descriptor, sizes);
  }
  if (stores.empty()) throw_error(PyExc_ValueError, "at least one buffer is needed");
  BufferStore main = std::move(stores.front());
  stores.erase(stores.begin());
  return create_tensor_object(TensorRecord(std::move(descriptor).value(), std::move(stores),
                                           source.dtype, source.device, std::move(main)));
}

// The store of buffer `index` of `tensor`, the two arguments of the store
// hooks.
const BufferStore& store_argument(const char* function, CallArgs call) {
  Args a(function, call, {"tensor", "index"}, 2, 2);
  if (!is_tensor(a[0])) throw_error(PyExc_TypeError, "expected a Tensor");
  const BufferStore* store = tensor_record(a[0]).store(a.get<uint64_t>(1));
  if (!store) throw_error(PyExc_IndexError, "no such buffer");
  return *store;
}

// The address of a tensor's store for buffer `index`.
Ref test_store_address(PyObject*, CallArgs call) {
  const BufferStore& store = store_argument("_test_store_address", call);
  return to_python(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(store.data())));
}

// The bytes of a tensor's store for buffer `index`, read through the store.
Ref test_store_bytes(PyObject*, CallArgs call) {
  const BufferStore& store = store_argument("_test_store_bytes", call);
  return Ref::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(store.data()),
                                                static_cast<Py_ssize_t>(store.length())));
}

// The owner a tensor's store for buffer `index` keeps alive, or None.
Ref test_store_base(PyObject*, CallArgs call) {
  const BufferStore& store = store_argument("_test_store_base", call);
  return store.base() ? Ref::borrow(store.base()) : none();
}

PyMethodDef g_hooks[] = {
    method<&test_tensor_from_parts>("_test_tensor_from_parts",
                                    "A tensor record built without the buffer plan."),
    method<&test_store_address>("_test_store_address", "The address of a tensor's buffer."),
    method<&test_store_bytes>("_test_store_bytes", "The bytes of a tensor's buffer."),
    method<&test_store_base>("_test_store_base", "The owner a tensor's buffer keeps alive."),
    kMethodEnd,
};

}  // namespace

void register_tensor_test_hooks(PyObject* module) { add_test_hooks(module, g_hooks); }

}  // namespace quilix::py::tensor_internal
#endif
