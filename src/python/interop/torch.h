// PyTorch on both sides: from_torch (through DLPack and NumPy) and
// Tensor.to_torch (through the DLPack export).
#pragma once

#include "python/bind/bind.h"
#include "python/tensor/buffer.h"
#include "python/tensor/tensor.h"

namespace quilix::py {

// The torch module; ImportError "torch is not installed; install it with:
// pip install torch" (chained to the original failure) when it cannot be
// imported.
Ref import_torch();

// When `x` is a PyTorch tensor, refuses with BufferError, naming `function`
// and a route that works, what no door takes from PyTorch: a nested tensor,
// one that requires grad, and one with the conjugate or negative bit set.
// Every door that meets a PyTorch tensor asks it first. Never imports torch.
void check_torch_tensor_takeable(PyObject* x, const char* function);

// A DLPack producer as a tensor record, borrowed or copied under `copy`:
// a Tensor shared as it is (tensor_from_tensor), a PyTorch tensor checked
// as above and taken by its dtype (bfloat16 taken in, the types NumPy lacks
// refused with UnsupportedError naming `function`), anything else through
// numpy_from_dlpack. Never imports torch.
TensorRecord tensor_from_dlpack_producer(PyObject* x, CopyMode copy, const char* function);

// Tensor.to_torch.
Ref tensor_to_torch(PyObject* self);

}  // namespace quilix::py
