// from_torch and Tensor.to_torch. Neither parses PyTorch objects: both go
// through DLPack, which PyTorch speaks natively.
#include "python/interop/torch.h"

#include <optional>
#include <string>
#include <utility>

#include "core/invariant.h"
#include "python/bind/errors.h"
#include "python/bind/registry.h"
#include "python/interop/dlpack.h"
#include "python/interop/modules.h"
#include "python/interop/numpy.h"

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
  // Every door holds these bytes to the buffer's length, and a buffer that
  // may be written comes from a Python buffer, a file or a stream, all
  // shorter than 2^63 bytes; memory a producer only claims to hold arrives
  // read-only and is refused above.
  if (QLX_NEVER(overflowed || bytes > static_cast<uint64_t>(INT64_MAX)))
    throw_error(PyExc_BufferError,
                "to_torch cannot share a tensor whose strides reach past the signed 64-bit "
                "sizes PyTorch computes with; its DLPack import would abort the process");
}

bool attribute_is_true(PyObject* o, const char* name) { return is_true(attribute(o, name).get()); }

bool method_is_true(PyObject* o, const char* name) {
  return is_true(Ref::checked(PyObject_CallMethod(o, name, nullptr)).get());
}

[[noreturn]] void refuse_torch_tensor(const char* function, const char* what) {
  throw_error(PyExc_BufferError, std::string(function) + " cannot take " + what);
}

// What no door takes from a PyTorch tensor, decided here for all of them:
// PyTorch would refuse each with an error of its own (a bare RuntimeError
// from numpy(), or from a nested tensor's sizes), or, for the negative bit,
// hand the memory over as if the bit were clear, so the values would arrive
// with the wrong sign. The routes named work on a tensor of any shape: a
// detached tensor or a resolved bit keeps a transposed tensor's strides,
// which the doors refuse, hence the contiguous() after it.
void refuse_what_no_door_takes(PyObject* x, const char* function) {
  if (attribute_is_true(x, "is_nested"))
    refuse_torch_tensor(function,
                        "a nested tensor: its components differ in shape, and no one buffer "
                        "holds them; take t.to_padded_tensor(0) as one padded tensor, or each "
                        "component of t.unbind()");
  if (attribute_is_true(x, "requires_grad"))
    refuse_torch_tensor(function,
                        "a tensor that requires grad: autograd would not see what is done with "
                        "its memory; call t.detach().contiguous() first");
  if (method_is_true(x, "is_conj"))
    refuse_torch_tensor(function,
                        "a tensor with the conjugate bit set: its memory holds the values "
                        "unconjugated, and the bit does not travel with it; call "
                        "t.resolve_conj().contiguous() first");
  if (method_is_true(x, "is_neg"))
    refuse_torch_tensor(function,
                        "a tensor with the negative bit set: its memory holds the values with "
                        "the opposite sign, and the bit does not travel with it; call "
                        "t.resolve_neg().contiguous() first");
}

bool is_torch_tensor(PyObject* torch, PyObject* x) {
  const int is_tensor = PyObject_IsInstance(x, attribute(torch, "Tensor").get());
  if (is_tensor < 0) throw_error_already_set();
  return is_tensor != 0;
}

// A PyTorch tensor taken in through NumPy, which holds every floating and
// complex torch type but bfloat16, complex32 and those below 16 bits.
// bfloat16, the usual type of model weights, crosses as the int16 view of
// the same memory and is relabelled, so it is borrowed or copied like
// float16; the others are refused before NumPy fails on them with a bare
// RuntimeError. A tensor of any layout but strided (sparse, mkldnn) is left
// to PyTorch's own export, which refuses every such tensor alike, whatever
// its type; viewed as int16, it would fail on the view instead, saying
// nothing of its layout. nullopt when `x` is not a torch tensor.
std::optional<TensorRecord> tensor_from_torch_tensor(PyObject* torch, PyObject* x, CopyMode copy,
                                                     const char* function) {
  if (!is_torch_tensor(torch, x)) return std::nullopt;
  refuse_what_no_door_takes(x, function);
  // torch dtypes and layouts are singletons.
  if (attribute(x, "layout").get() != attribute(torch, "strided").get())
    return tensor_from_dlpack_via_numpy(x, copy, function);
  Ref dtype = attribute(x, "dtype");
  auto is = [&](const char* name) { return attribute(torch, name).get() == dtype.get(); };
  if (is("bfloat16")) {
    Ref view = Ref::checked(PyObject_CallMethod(x, "view", "O", attribute(torch, "int16").get()));
    return tensor_from_dlpack_via_numpy(view.get(), copy, function, ElementKind::BFloat16);
  }
  const bool numpy_holds = is("float16") || is("float32") || is("float64") ||
                           is("complex64") || is("complex128");
  const bool complex = attribute_is_true(dtype.get(), "is_complex");
  if (!numpy_holds && (complex || attribute_is_true(dtype.get(), "is_floating_point"))) {
    const std::string name =
        from_python<std::string>(Ref::checked(PyObject_Str(dtype.get())).get());
    // Types holding two values per byte (float4_e2m1fn_x2) PyTorch converts
    // to nothing else; their bytes are the one way out. The routes named
    // must work on whatever the caller holds: a conversion keeps the strides
    // of a transposed tensor, which this door refuses, and viewing a wider
    // type as bytes needs a last dimension of stride 1, which neither a 0-d
    // nor a strided tensor has.
    const bool packed = name.ends_with("_x2");
    throw_error(unsupported_error(),
                std::string(function) + " does not support " + name +
                    ": NumPy has no such dtype, and " + function +
                    " takes tensors in through NumPy; " +
                    (packed ? std::string()
                            : std::string("convert it first with t.to(") +
                                  (complex ? "torch.complex64" : "torch.float32") +
                                  ").contiguous(), or ") +
                    "take its raw bytes with t.contiguous().reshape(-1).view(torch.uint8)");
  }
  return tensor_from_dlpack_via_numpy(x, copy, function);
}

Ref from_torch(PyObject*, CallArgs call) {
  Args a("from_torch", call, {"tensor", "copy"}, 1, 1);
  const CopyMode copy = copy_argument(a, 1);
  import_torch();
  return create_tensor_object(tensor_from_dlpack_producer(a[0], copy, "from_torch"));
}

PyMethodDef g_from_torch = method<&from_torch>(
    "from_torch",
    "from_torch(tensor, *, copy=None)\n--\n\n"
    "A Tensor over a CPU PyTorch tensor's memory, taken through DLPack.\n"
    "\n"
    "The memory is borrowed without a copy when it is 64-byte aligned, and the\n"
    "new tensor keeps the PyTorch storage alive. copy=None copies misaligned\n"
    "memory, copy=False raises CopyRequiredError instead, copy=True always copies.\n"
    "bfloat16 is taken like every other type NumPy holds; the float8 and float4\n"
    "types and complex32 raise UnsupportedError. A nested tensor, one that requires\n"
    "grad and one with the conjugate or negative bit set raise BufferError, as they\n"
    "do at from_dlpack and asarray.");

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

void check_torch_tensor_takeable(PyObject* x, const char* function) {
  if (Ref torch = imported_module("torch"))
    if (is_torch_tensor(torch.get(), x)) refuse_what_no_door_takes(x, function);
}

TensorRecord tensor_from_dlpack_producer(PyObject* x, CopyMode copy, const char* function) {
  if (is_tensor(x)) return tensor_from_tensor(x, copy);
  // A torch tensor can only exist once something imported torch.
  if (Ref torch = imported_module("torch"))
    if (auto record = tensor_from_torch_tensor(torch.get(), x, copy, function))
      return std::move(*record);
  return tensor_from_dlpack_via_numpy(x, copy, function);
}

void register_from_torch(PyObject* module) { add_function(module, &g_from_torch); }

}  // namespace quilix::py
