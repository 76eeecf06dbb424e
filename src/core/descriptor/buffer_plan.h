// The buffer plan: what a tensor's buffers must hold for its element type,
// shape, layout and quantization to be read without running past them.
// Every door that makes a tensor applies it (the Tensor constructor, the
// file and stream readers, the capsule import), so whatever one of them
// hands out has passed the checks a caller's construction passes. All sizes
// are computed without wrapping: a size beyond 2^64 - 1 counts as 2^64 - 1,
// which no buffer can meet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/descriptor/descriptor.h"
#include "core/descriptor/element_type.h"
#include "core/descriptor/ext_type.h"
#include "core/descriptor/layout.h"
#include "core/quantization/scheme.h"
#include "core/result.h"

namespace quilix {

// The six layouts whose elements are addressed directly through the shape.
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

// Bytes n packed elements take: the named types' packing, or the extension
// section's width (0 for an extension type without its section); 2^64 - 1
// when the size does not fit.
uint64_t element_bytes(const ElementType& type, const std::optional<ExtensionType>& extension, uint64_t n);

// The lowest and highest linear element index (from the byte offset) that
// the elements of `shape` reach under `strides`.
struct ElementReach {
  bool empty = false;     // an extent of 0: no element at all
  bool overflow = false;  // an index does not fit in a signed 64-bit integer
  int64_t lowest = 0;
  int64_t highest = 0;
};
// nullopt when an extent is DYNAMIC.
std::optional<ElementReach> element_reach(const std::vector<uint64_t>& shape, const std::vector<int64_t>& strides);

// A dense layout's main buffer of `length` bytes must hold every element
// the shape addresses after the byte offset: the packed size of the element
// count (all of it when the count overflows, so no such buffer exists), and
// for a strided layout the lowest and highest element its strides reach.
// Other layouts and shapes with a DYNAMIC extent pass. BufferTooSmall.
Status check_dense_buffer(const ElementType& type, const std::optional<ExtensionType>& extension,
                          const std::vector<uint64_t>& shape, const TensorLayout& layout, uint64_t byte_offset,
                          uint64_t length);

// The layout must suit the shape (LayoutShapeMismatch), supply its own
// buffers (TooFewLayoutBuffers) and each of them as long as the layout's
// parameters imply (LayoutBufferTooSmall). `sizes` holds every buffer's
// length, buffer 0 first.
Status check_layout_buffers(const TensorLayout& layout, const std::vector<uint64_t>& shape, const ElementType& type,
                            const std::optional<ExtensionType>& extension, std::span<const uint64_t> sizes);

// The buffers a scheme names must exist, differ from the data, share its
// device (QuantizationBuffersInvalid) and come after the layout's own
// (QuantizationBufferInsideLayout).
Status check_quantization_buffers(const TensorLayout& layout, const QuantizationScheme& scheme,
                                  std::span<const BufferHandle> rows);

// The whole plan for a tensor built from a descriptor, in the constructor's
// order: the dense buffer, the layout's buffers, the quantization section
// (decoded here; its own error is returned as it is). `sizes` are the
// lengths of the buffers actually held; the second form takes them from
// the buffer table, for readers whose blocks are exactly the rows' sizes.
// A composite head, which owns no buffers, passes.
Status check_tensor_buffers(const TensorDescriptor& descriptor, std::span<const uint64_t> sizes);
Status check_tensor_buffers(const TensorDescriptor& descriptor);

}  // namespace quilix
