// The module's own capsule protocol: Tensor.__quilix__ produces a
// "quilix_tensor" capsule (a QuilixBufferList and a TensorContext from the
// exported C interface), from_quilix consumes one without copying.
#pragma once

#include "python/bind/bind.h"

namespace quilix::py {

// Tensor.__quilix__(stream=None): a new capsule over the tensor's buffers,
// holding the tensor alive until the capsule is released or consumed and
// the consumer's tensors are gone.
Ref tensor_quilix(PyObject* self, CallArgs call);

}  // namespace quilix::py
