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

// A DLPack producer as a tensor record, borrowed or copied under `copy`:
// a Tensor shared as it is (tensor_from_tensor), a PyTorch tensor by its
// dtype (bfloat16 taken in, the types NumPy lacks refused with
// UnsupportedError naming `function`), anything else through
// numpy_from_dlpack. Never imports torch.
TensorRecord tensor_from_dlpack_producer(PyObject* x, CopyMode copy, const char* function);

// Tensor.to_torch.
Ref tensor_to_torch(PyObject* self);

}  // namespace quilix::py
