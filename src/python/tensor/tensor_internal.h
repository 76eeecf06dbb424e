// Pieces the three Tensor sources share: the object's value, the getter and
// method tables that tensor_views.cpp contributes to the type, the text
// slots of tensor_text.cpp, and what the views and the text form ask of a
// sparse matrix layout or a dense one's strides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/descriptor/buffer_plan.h"
#include "core/descriptor/element_type.h"
#include "core/descriptor/ext_type.h"
#include "core/descriptor/layout.h"
#include "python/bind/bind.h"
#include "python/tensor/tensor.h"

namespace quilix::py::tensor_internal {

// What a Tensor object holds. The borrow flag is the shared-borrow guard
// every getter and method reads under; nothing ever takes it exclusively.
struct TensorValue {
  TensorRecord record;
  mutable BorrowFlag borrow;

  explicit TensorValue(TensorRecord&& r) : record(std::move(r)) {}
  // Builds the record in place from its parts: a record moved is a record
  // destroyed as well, and destruction walks every field.
  template <class... A>
  explicit TensorValue(std::in_place_t, A&&... parts) : record(std::forward<A>(parts)...) {}

  // The references a collection must see: the Dtype and Device objects and
  // the owners of borrowed stores (a parent tensor, an exporting object).
  int traverse(visitproc visit, void* arg) const;
};

using TensorObject = PyBox<TensorValue>;

inline const TensorValue& tensor_value(PyObject* o) { return unbox<TensorValue>(o); }

// Contributed by tensor_views.cpp.
extern PyGetSetDef g_tensor_getters[];
extern PyMethodDef g_tensor_methods[];

// Contributed by tensor_text.cpp.
Ref tensor_repr(PyObject* self);
Ref tensor_str(PyObject* self);

#ifdef QUILIX_TEST_HOOKS
// Test-only functions that build records the way other builders do.
void register_tensor_test_hooks(PyObject* module);
#endif

// The layouts with nnz, values and index views: COO, CSR and CSC.
inline bool is_sparse_matrix_layout(LayoutKind kind) {
  return kind == LayoutKind::Coo || kind == LayoutKind::Csr || kind == LayoutKind::Csc;
}

// The nnz of a COO, CSR or CSC layout (checked by the caller).
inline uint64_t sparse_nnz(const TensorLayout& layout) {
  if (auto coo = layout.get_if<CooLayout>()) return coo->nnz;
  if (auto csr = layout.get_if<CsrLayout>()) return csr->nnz;
  return layout.get_if<CscLayout>()->nnz;
}

// The linear element strides of a row-major, column-major or strided layout
// over `shape`; nullopt for the other kinds, for strides that do not match
// the rank, and for row- or column-major strides that overflow (only
// possible when the element count does).
std::optional<std::vector<int64_t>> element_strides(const TensorLayout& layout,
                                                    const std::vector<uint64_t>& shape);

}  // namespace quilix::py::tensor_internal
