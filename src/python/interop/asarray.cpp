// asarray and from_dlpack: anything NumPy can turn into an array, and any
// DLPack producer, as a Tensor; both end in the NumPy import routine.
#include <optional>
#include <string>

#include "python/bind/errors.h"
#include "python/bind/registry.h"
#include "python/creation/creation.h"
#include "python/interop/dlpack.h"
#include "python/interop/modules.h"
#include "python/interop/numpy.h"
#include "python/interop/torch.h"
#include "python/tensor/tensor.h"

namespace quilix::py {
namespace {

// Builds a Tensor from any DLPack producer in x; only copy (argument index 2) is read, so device
// is accepted and ignored, and tensor_from_dlpack_producer receives the "from_dlpack" name for its
// errors.
Ref from_dlpack(PyObject*, CallArgs call) {
  Args a("from_dlpack", call, {"x", "device", "copy"}, 1, 1);
  const CopyMode copy = copy_argument(a, 2);
  return create_tensor_object(tensor_from_dlpack_producer(a[0], copy, "from_dlpack"));
}

Ref asarray(PyObject*, CallArgs call) {
  // Positions of the four arguments in the names list below, used to index a.
  enum : size_t { kObj, kDtype, kDevice, kCopy };
  Args a("asarray", call, {"obj", "dtype", "device", "copy"}, 1, 1);
  // The copy argument is parsed before dtype, so a bad copy value is reported first, and the same
  // mode governs both the tensor shortcut and the NumPy route.
  const CopyMode copy = copy_argument(a, kCopy);
  std::optional<ElementType> dtype;
  // A given dtype is checked before obj is looked at. An explicit bfloat16 is therefore refused
  // even for a bfloat16 Tensor; only such a Tensor passed without dtype reaches the shortcut.
  if (a.present(kDtype)) {
    dtype = extract_dtype_arg(a[kDtype]);
    reject_tier2_dtype(*dtype);
    if (dtype->kind() == ElementKind::BFloat16)
      throw_error(unsupported_error(),
                  "asarray does not support bfloat16: NumPy has no native bfloat16 dtype. Use "
                  "quilix.from_numpy on a pre-converted array, or quilix.from_torch.");
  }
  PyObject* obj = a[kObj];
  // A tensor of the asked type needs no conversion, and no NumPy: a new
  // tensor shares its memory (or, under copy=True, copies it), bfloat16
  // included.
  if (is_tensor(obj) && (!dtype || *dtype == tensor_record(obj).descriptor.element_type()))
    return create_tensor_object(tensor_from_tensor(obj, copy));
  // Runs before NumPy ever sees obj, so a PyTorch tensor this module cannot take is turned away
  // here rather than by NumPy's conversion.
  check_torch_tensor_takeable(obj, "asarray");
  Ref numpy = numpy_module();
  // With a dtype, its canonical name goes to numpy.asarray as the second positional argument, so
  // NumPy does the cast; without one, NumPy keeps obj's own type.
  Ref array = dtype ? Ref::checked(PyObject_CallMethod(numpy.get(), "asarray", "Os", obj,
                                                       dtype->canonical_name()))
                    : Ref::checked(PyObject_CallMethod(numpy.get(), "asarray", "O", obj));
  // tensor_from_numpy applies the copy mode to the resulting array, borrowing its memory or
  // copying it.
  return create_tensor_object(tensor_from_numpy(array.get(), copy));
}

// Method table for both functions, closed by the kMethodEnd sentinel that add_functions stops at.
PyMethodDef g_functions[] = {
    method<&asarray>(
        "asarray",
        "asarray(obj, *, dtype=None, device=None, copy=None)\n--\n\n"
        "A Tensor from a Tensor, or from the array numpy.asarray makes of obj.\n"
        "\n"
        "A Tensor of the asked dtype is shared without NumPy, bfloat16 included,\n"
        "or refused as its DLPack export refuses it (a sparse layout, say);\n"
        "anything else goes through numpy.asarray (cast to dtype when given) and is\n"
        "borrowed when its memory is 64-byte aligned. That array must be\n"
        "C-contiguous, whatever copy says: a transposed array or a slice with a\n"
        "step raises UnsupportedError (call numpy.ascontiguousarray first), and so\n"
        "does a dtype quilix has no equivalent for. A PyTorch tensor of a type\n"
        "NumPy lacks (bfloat16, float8, complex32) raises PyTorch's own TypeError;\n"
        "from_torch takes bfloat16 and names routes for the others. copy=False\n"
        "raises CopyRequiredError where a copy is needed; copy=True returns a\n"
        "tensor with memory of its own. device is accepted and ignored."),
    method<&from_dlpack>(
        "from_dlpack",
        "from_dlpack(x, *, device=None, copy=None)\n--\n\n"
        "A Tensor over the memory of any CPU DLPack producer, taken through\n"
        "numpy.from_dlpack; borrowed when 64-byte aligned, under the copy rule of\n"
        "from_numpy. A PyTorch tensor is taken as from_torch takes it, and a quilix\n"
        "Tensor is shared without NumPy, both bfloat16 included. device is accepted\n"
        "and ignored."),
    kMethodEnd,
};

}  // namespace

// Adds asarray and from_dlpack to the given module.
void register_dlpack_producers(PyObject* module) {
  add_functions(module, g_functions);
}

}  // namespace quilix::py
