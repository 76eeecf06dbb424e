// The sparse side of the interchange: sparse_coo and from_scipy build
// COO, CSR and CSC tensors over NumPy component arrays, Tensor.to_scipy
// hands a CSR or CSC tensor to SciPy.
#pragma once

#include "python/bind/bind.h"

namespace quilix::py {

// Tensor.to_scipy(): the matching scipy.sparse matrix over the tensor's
// component views (SciPy may still copy, e.g. to convert its index arrays).
Ref tensor_to_scipy(PyObject* tensor);

}  // namespace quilix::py
