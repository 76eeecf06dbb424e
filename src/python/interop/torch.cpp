// from_torch and Tensor.to_torch. Neither parses PyTorch objects: both go
// through DLPack, which PyTorch speaks natively.
#include "python/interop/torch.h"

#include "python/interop/dlpack.h"
#include "python/interop/modules.h"
#include "python/interop/numpy.h"
#include "python/registry.h"

namespace quilix::py {
namespace {

// What PyTorch's DLPack import cannot take, refused before it sees the
// record: it does not refuse these but kills the process, or hands out a
// tensor that breaks what the memory promises. Element types and devices it
// has no form for it refuses with an exception of its own, and zero
// strides and byte offsets (carried into the address) it takes as they are.
void check_torch_takes(const dlpack::DLManagedTensorVersioned& record) {
  // PyTorch has no read-only tensors and ignores the record's flag, so a
  // write through its tensor would reach memory that must not change (a
  // read-only mapping ends the process).
  if (record.flags & dlpack::kFlagReadOnly)
    throw_error(PyExc_BufferError,
                "to_torch cannot share read-only memory: PyTorch has no read-only tensors and "
                "would let it be written; take a copy with torch.from_dlpack(tensor, "
                "copy=True)");
  // PyTorch sizes the storage as its own computeStorageNbytes does: one
  // element plus (extent - 1) * stride per dimension, in unsigned 64 bits,
  // times the element size, and an empty tensor needs none. A negative
  // stride wraps that sum, and any overflow ends the process with an
  // uncaught C++ exception ("Storage size calculation overflowed").
  const dlpack::DLTensor& dl = record.dl_tensor;
  if (!dl.strides) return;  // compact row-major: the export checked its size
  for (int32_t i = 0; i < dl.ndim; ++i)
    if (dl.shape[i] == 0) return;
  uint64_t elements = 1;
  bool overflowed = false;
  for (int32_t i = 0; i < dl.ndim; ++i) {
    if (dl.shape[i] == 1) continue;
    if (dl.strides[i] < 0)
      throw_error(PyExc_BufferError,
                  "to_torch cannot share a tensor with negative strides: PyTorch tensors have "
                  "none and its DLPack import would abort the process; copy it with "
                  "torch.tensor(numpy.array(tensor))");
    uint64_t reach = 0;
    overflowed |= __builtin_mul_overflow(static_cast<uint64_t>(dl.strides[i]),
                                         static_cast<uint64_t>(dl.shape[i]) - 1, &reach);
    overflowed |= __builtin_add_overflow(elements, reach, &elements);
  }
  uint64_t bytes = 0;
  overflowed |= __builtin_mul_overflow(elements, uint64_t{dl.dtype.bits} / 8, &bytes);
  if (overflowed || bytes > static_cast<uint64_t>(INT64_MAX))
    throw_error(PyExc_BufferError,
                "to_torch cannot share a tensor whose strides reach past the signed 64-bit "
                "sizes PyTorch computes with; its DLPack import would abort the process");
}

Ref from_torch(PyObject*, CallArgs call) {
  Args a("from_torch", call, {"tensor", "copy"}, 1, 1);
  const CopyMode copy = copy_argument(a, 1);
  import_torch();
  return create_tensor_object(tensor_from_dlpack_via_numpy(a[0], copy));
}

PyMethodDef g_from_torch = method<&from_torch>(
    "from_torch",
    "from_torch(tensor, *, copy=None)\n--\n\n"
    "A Tensor over a CPU PyTorch tensor's memory, taken through DLPack.\n"
    "\n"
    "The memory is borrowed without a copy when it is 64-byte aligned, and the\n"
    "new tensor keeps the PyTorch storage alive. copy=None copies misaligned\n"
    "memory, copy=False raises CopyRequiredError instead, copy=True always copies.");

}  // namespace

Ref import_torch() {
  return import_or_hint("torch", "torch is not installed; install it with: pip install torch");
}

Ref tensor_to_torch(PyObject* self) {
  import_torch();
  Ref dlpack = Ref::checked(PyImport_ImportModule("torch.utils.dlpack"));
  Ref capsule = export_dlpack(self, DlpackRequest{});
  check_torch_takes(*static_cast<const dlpack::DLManagedTensorVersioned*>(
      PyCapsule_GetPointer(capsule.get(), dlpack::kVersionedName)));
  return Ref::checked(PyObject_CallMethod(dlpack.get(), "from_dlpack", "O", capsule.get()));
}

void register_from_torch(PyObject* module) { add_function(module, &g_from_torch); }

}  // namespace quilix::py
