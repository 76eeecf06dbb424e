// TEMPORARY: stands in for the Tensor class until it lands on main, so the
// module links and Composite can be tested with tensor members. Delete this
// file (and its hook registration in composite_test_hooks.cpp) then.
#include <utility>
#include <vector>

#include "python/buffer.h"
#include "python/descriptor.h"
#include "python/device.h"
#include "python/dtype.h"
#include "python/errors.h"
#include "python/layout/mod.h"
#include "python/metadata.h"
#include "python/quantization.h"
#include "python/shape.h"
#include "python/tensor.h"

namespace quilix::py {

TensorRecord::~TensorRecord() = default;

namespace {

using TensorObject = PyBox<TensorRecord>;

Ref get_descriptor(TensorObject* self) { return descriptor_object(self->value.descriptor); }

// CPython finds the end of a getset table by its all-null entry, so it must stay last.
PyGetSetDef g_getters[] = {
    getter<&get_descriptor>("descriptor", "A copy of the descriptor."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("Stand-in Tensor for tests.")},
    {Py_tp_getset, g_getters},
    {Py_tp_dealloc, slot_dealloc<TensorRecord>()},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION keeps Python code from calling Tensor() directly, so objects come only
// from create_tensor_object; IMMUTABLETYPE blocks setting attributes on the type.
PyType_Spec g_spec = {
    "builtins.Tensor",
    sizeof(TensorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

TypeCell g_type(&g_spec);

// Every buffer is copied into a fresh aligned store, so the tensor never shares the caller's
// memory; an object that exports no buffer raises buffer_error.
BufferStore store_of(PyObject* o) {
  auto view = BufferView::acquire(o);
  if (!view) throw_error(buffer_error(), "expected bytes, bytearray, or buffer-compatible object");
  return copy_to_aligned(view->data(), view->length());
}

// A dense host tensor as Tensor(buffer, dtype, shape, *, aux_buffers,
// layout, quantization, statistics, shard) would build it, without the
// size checks.
Ref stub_tensor(PyObject*, PyObject* args, PyObject* kwargs) {
  Args a("_test_stub_tensor", args, kwargs,
         {"buffer", "dtype", "shape", "aux_buffers", "layout", "quantization", "statistics",
          "shard"},
         3, 3);
  BufferStore main = store_of(a[0]);
  const ElementType type = a.get<ElementType>(1);
  std::vector<uint64_t> shape = parse_shape(a.get<ShapeItems>(2));
  std::vector<BufferStore> aux;
  if (a.present(3)) {
    // PySequence_Size returns -1 with an exception set for a non-sequence; that exception is
    // rethrown as a C++ error.
    const Py_ssize_t n = PySequence_Size(a[3]);
    if (n < 0) throw_error_already_set();
    // PySequence_GetItem returns a new reference that Ref::checked owns, throwing if it is null;
    // each aux element is copied like the main buffer.
    for (Py_ssize_t i = 0; i < n; ++i) aux.push_back(store_of(Ref::checked(PySequence_GetItem(a[3], i)).get()));
  }
  // Without a layout argument the descriptor gets the default TensorLayout.
  TensorLayout layout = a.present(4) ? layout_from_object(a[4]) : TensorLayout{};
  std::optional<std::vector<uint8_t>> quantization;
  // The quantization object is kept only as its encoded bytes.
  if (a.present(5)) quantization = quantization_from_object(a[5]).encode();
  std::vector<BufferHandle> rows;
  // Each row declares its store's length with alignment 64 on the CPU as producer_synced standard
  // memory, so check_buffers_host_readable accepts these rows.
  auto row = [](const BufferStore& s) {
    return BufferHandle{s.length(), 64, DeviceKind::Cpu, SyncMode::ProducerSynced,
                        MemoryClass::Standard};
  };
  rows.push_back(row(main));
  for (const BufferStore& s : aux) rows.push_back(row(s));
  auto d = TensorDescriptor::assemble(1, 0, type, std::move(shape), 0, std::move(layout),
                                      std::move(rows), std::move(quantization),
                                      a.opt<Shard>(7), a.opt<Statistics>(6), std::nullopt);
  // A descriptor that assemble rejects raises with the prefix "invalid tensor descriptor: ".
  if (!d.ok()) throw_core_error(d.error(), "invalid tensor descriptor: ");
  // The first row describes the main store and the remaining rows describe the aux stores in
  // argument order, matching the order in which rows were pushed.
  return create_tensor_object(TensorRecord(std::move(d).value(), std::move(aux),
                                           dtype_object(type),
                                           device_object(DeviceValue{DeviceKind::Cpu, 0,
                                                                     MemoryClass::Standard}),
                                           std::move(main)));
}

PyMethodDef g_hook = method<&stub_tensor>("_test_stub_tensor", "Stand-in Tensor constructor.");

}  // namespace

PyTypeObject* tensor_type() { return g_type.get(); }

Ref create_tensor_object(TensorRecord record) {
  return box_new<TensorRecord>(tensor_type(), std::move(record));
}

// unbox assumes the object is of this type, so callers check is_tensor first.
const TensorRecord& tensor_record(PyObject* tensor) { return unbox<TensorRecord>(tensor); }

// The hook is set as a plain module attribute, bound to the module as self and given the module's
// name as its __module__.
void register_tensor_stub_hooks(PyObject* module) {
  Ref module_name = Ref::checked(PyModule_GetNameObject(module));
  Ref fn = Ref::checked(PyCFunction_NewEx(&g_hook, module, module_name.get()));
  check_status(PyObject_SetAttrString(module, g_hook.ml_name, fn.get()));
}

}  // namespace quilix::py
