// PyTorch on both sides: from_torch (through DLPack and NumPy) and
// Tensor.to_torch (through the DLPack export).
#pragma once

#include "python/bind.h"

namespace quilix::py {

// The torch module; ImportError "torch is not installed; install it with:
// pip install torch" (chained to the original failure) when it cannot be
// imported.
Ref import_torch();

// Tensor.to_torch.
Ref tensor_to_torch(PyObject* self);

}  // namespace quilix::py
