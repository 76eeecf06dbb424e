// from_torch and Tensor.to_torch. Neither parses PyTorch objects: both go
// through DLPack, which PyTorch speaks natively.
#include "python/interop/torch.h"

#include "python/interop/dlpack.h"
#include "python/interop/modules.h"
#include "python/interop/numpy.h"
#include "python/registry.h"

namespace quilix::py {
namespace {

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
  return Ref::checked(PyObject_CallMethod(dlpack.get(), "from_dlpack", "O", capsule.get()));
}

void register_from_torch(PyObject* module) { add_function(module, &g_from_torch); }

}  // namespace quilix::py
