// Compiled only when QUILIX_TEST_HOOKS is on: what a tensor's stores hold
// and where, which no public getter says, so tests can tell a borrowed
// buffer from a copy and read its bytes as they are.
#ifdef QUILIX_TEST_HOOKS
#include "python/bind/errors.h"
#include "python/bind/registry.h"
#include "python/tensor/tensor.h"
#include "python/tensor/tensor_internal.h"

namespace quilix::py::tensor_internal {
namespace {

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
    method<&test_store_address>("_test_store_address", "The address of a tensor's buffer."),
    method<&test_store_bytes>("_test_store_bytes", "The bytes of a tensor's buffer."),
    method<&test_store_base>("_test_store_base", "The owner a tensor's buffer keeps alive."),
    kMethodEnd,
};

}  // namespace

void register_tensor_test_hooks(PyObject* module) { add_test_hooks(module, g_hooks); }

}  // namespace quilix::py::tensor_internal
#endif
