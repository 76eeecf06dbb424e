// The Python face of layouts: the base class Layout, its fourteen concrete
// classes (one per TensorLayout kind), and the only two crossings between a
// TensorLayout value and a Python object.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/descriptor/layout.h"
#include "python/bind.h"

namespace quilix::py {

// The base class Layout: not instantiable from Python.
PyTypeObject* layout_type();

// The concrete class of a layout kind.
PyTypeObject* layout_class(LayoutKind kind);

// Whether the layout is one of the six whose elements are directly
// addressable. Inline, like layout_buffer_count: the Tensor constructor asks
// on every construction.
inline bool is_dense_layout(LayoutKind kind) {
  switch (kind) {
    case LayoutKind::RowMajor:
    case LayoutKind::ColMajor:
    case LayoutKind::Strided:
    case LayoutKind::Tiled:
    case LayoutKind::Morton:
    case LayoutKind::Hilbert:
      return true;
    default:
      return false;
  }
}

// The number of buffers a layout needs for itself: 0 for the composite
// layout, which owns none; nullopt where only the definer of a private or
// unknown layout knows.
inline std::optional<uint64_t> layout_buffer_count(const TensorLayout& layout) {
  switch (layout.kind()) {
    case LayoutKind::Coo:
      return 2;
    case LayoutKind::Csr:
    case LayoutKind::Csc:
    case LayoutKind::BlockPaged:
      return 3;
    case LayoutKind::Csf: {
      // One pos and one crd buffer per level plus the values; a buffer count
      // is a byte on the wire, so it saturates.
      const uint64_t levels = layout.get_if<CsfLayout>()->mode_order.size();
      return levels >= 127 ? 255 : 2 * levels + 1;
    }
    case LayoutKind::Composite:
      return 0;
    case LayoutKind::PrivateExtension:
    case LayoutKind::Unknown:
      return std::nullopt;
    default:
      return 1;
  }
}

// A new object of the class of the value's kind, holding a copy of it.
Ref layout_to_object(const TensorLayout& layout);

// A copy of the value held by a Layout instance; TypeError
// "layout must be a quilix.Layout instance (e.g. quilix.CsrLayout(nnz=4)),
// got <type name>" for any other object.
TensorLayout layout_from_object(PyObject* o);

// A composition rule from its name and, for an overlay, the name of its
// combine operation (absent otherwise); ValueError for a name that is not
// accepted or a combine operation where it does not belong.
CompositionRule parse_composition_rule(std::string_view rule,
                                       std::optional<std::string_view> combine_op);

}  // namespace quilix::py
