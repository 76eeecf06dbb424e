#include "core/descriptor/buffer_plan.h"

#include <algorithm>
#include <array>
#include <string>
#include <type_traits>
#include <variant>

#include "core/descriptor/shape_math.h"
#include "core/quoting.h"

namespace quilix {
namespace {

// The element-count rule. A count too large for 64 bits needs more bytes
// than any buffer holds; it is named by its shape, since it has no number.
Status check_element_count(const ElementType& type, const std::optional<ExtensionType>& extension,
                           const std::vector<uint64_t>& shape, uint64_t offset, uint64_t length) {
  const auto count = element_count(shape);
  const uint64_t needed = saturating_add(count ? element_bytes(type, extension, *count) : kSaturated, offset);
  if (length >= needed) return {};
  const std::string elements =
      count ? std::to_string(*count) + " elements" : "shape " + tuple_text(shape);
  return CoreError::BufferTooSmall("need at least " + std::to_string(needed) + " bytes for " + elements + " of " +
                                   type.canonical_name() +
                                   (offset ? " at byte offset " + std::to_string(offset) : "") + ", got " +
                                   std::to_string(length));
}

// Where a strided layout's elements really are: zero strides may reach less
// than the count, others past it, negative ones before the first element.
Status check_strided_reach(const ElementType& type, const std::optional<ExtensionType>& extension,
                           const std::vector<uint64_t>& shape, const std::vector<int64_t>& strides,
                           uint64_t byte_offset, uint64_t length) {
  if (strides.size() != shape.size()) return {};  // the layout check refuses it
  const auto reach = element_reach(shape, strides);
  if (!reach || reach->empty) return {};
  const std::string where =
      " for shape " + tuple_text(shape) + " at strides " + tuple_text(strides) + " of " + type.canonical_name();
  // Bytes from the start of the buffer through the highest element.
  uint64_t after = kSaturated;
  if (!reach->overflow)
    after = saturating_add(element_bytes(type, extension, static_cast<uint64_t>(reach->highest) + 1), byte_offset);
  if (reach->lowest < 0 && !reach->overflow) {
    // Elements before the first one take the bytes just before it.
    const uint64_t before = element_bytes(type, extension, static_cast<uint64_t>(-(reach->lowest + 1)) + 1);
    if (before > byte_offset)
      return CoreError::BufferTooSmall("negative strides reach " + std::to_string(before - byte_offset) +
                                       " bytes before the start of the buffer" + where);
  }
  if (reach->overflow || length < after)
    return CoreError::BufferTooSmall("need at least " + std::to_string(after) + " bytes" + where + ", got " +
                                     std::to_string(length));
  return {};
}

struct PlannedBuffer {
  size_t index;
  const char* role;
  uint64_t minimum;
};

// At most three planned buffers (sparse layouts); held inline, since every
// construction and every item read makes a plan.
struct Minimums {
  std::array<PlannedBuffer, 3> items;
  size_t count = 0;

  void push_back(const PlannedBuffer& b) { items[count++] = b; }
  const PlannedBuffer* begin() const { return items.data(); }
  const PlannedBuffer* end() const { return items.data() + count; }
};

// The minimum sizes of the layout's own buffers, for those that have one.
Minimums layout_minimums(const TensorLayout& layout, const std::vector<uint64_t>& shape, const ElementType& type,
                         const std::optional<ExtensionType>& extension) {
  // Extension elements are planned at no size here: their width is checked
  // by the dense rule only.
  auto elements = [&](uint64_t n) -> uint64_t { return type.is_extension() ? 0 : element_bytes(type, extension, n); };
  Minimums plan;
  switch (layout.kind()) {
    case LayoutKind::Coo: {
      const uint64_t nnz = layout.get_if<CooLayout>()->nnz;
      plan.push_back({0, "values", elements(nnz)});
      plan.push_back({1, "indices", saturating_mul(saturating_mul(nnz, shape.size()), 8)});
      break;
    }
    case LayoutKind::Csr:
    case LayoutKind::Csc: {
      const bool csr = layout.kind() == LayoutKind::Csr;
      const uint64_t nnz = csr ? layout.get_if<CsrLayout>()->nnz : layout.get_if<CscLayout>()->nnz;
      plan.push_back({0, "values", elements(nnz)});
      plan.push_back({1, csr ? "col_indices" : "row_indices", saturating_mul(nnz, 8)});
      const size_t axis = csr ? 0 : 1;
      if (axis < shape.size() && shape[axis] != DYNAMIC)
        plan.push_back({2, csr ? "row_ptr" : "col_ptr", saturating_mul(saturating_add(shape[axis], 1), 8)});
      break;
    }
    case LayoutKind::Csf: {
      const auto& csf = *layout.get_if<CsfLayout>();
      plan.push_back({0, "values", elements(csf.nnz)});
      const size_t levels = csf.mode_order.size();
      if (levels > 0) plan.push_back({1, "pos", 16});
      if (levels > 0) plan.push_back({2 * levels, "crd", saturating_mul(csf.nnz, 8)});
      break;
    }
    case LayoutKind::BlockPaged: {
      const auto& paged = *layout.get_if<BlockPagedLayout>();
      std::vector<uint64_t> factors = {paged.num_pages(), paged.page_size()};
      for (size_t d = 0; d < shape.size(); ++d)
        if (d != paged.paged_axis()) factors.push_back(shape[d]);
      // The product as a number, a DYNAMIC extent entering as 2^64 - 1.
      // Past 64 bits a pool with a DYNAMIC extent has no minimum; without
      // one it is a pool no buffer can hold, so the size saturates and is
      // refused, or a tiny pool would pass with a block table indexing far
      // past it.
      const auto product = checked_product(factors);
      if (product || !has_dynamic_extent(factors))
        plan.push_back({0, "page_pool", elements(product.value_or(kSaturated))});
      const uint64_t width = paged.block_table_index_type() == BlockTableIndexType::Uint32 ? 4 : 8;
      plan.push_back({2, "seq_ptr", (uint64_t{paged.num_seqs()} + 1) * width});
      break;
    }
    default:
      if (is_dense_layout(layout.kind())) {
        if (const auto count = element_count(shape)) plan.push_back({0, "data", elements(*count)});
      }
      break;
  }
  return plan;
}

std::vector<uint32_t> scheme_buffer_indices(const QuantizationScheme& scheme) {
  std::vector<uint32_t> out;
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (!std::is_same_v<S, PerTensorAffine>) {
          out.push_back(s.scale_buffer_index());
          if constexpr (std::is_same_v<S, PerChannelAffine> || std::is_same_v<S, PerBlockAffine>) {
            if (auto zp = s.zero_point_buffer_index()) out.push_back(*zp);
          }
        }
      },
      scheme.variant());
  return out;
}

uint8_t kind_number(const TensorLayout& layout) { return static_cast<uint8_t>(layout.kind()); }

}  // namespace

uint64_t element_bytes(const ElementType& type, const std::optional<ExtensionType>& extension, uint64_t n) {
  if (type.is_extension()) {
    if (!extension) return 0;
    return extension_buffer_size(*extension, n).value_or(kSaturated);
  }
  return packed_byte_size(type, n).value_or(kSaturated);
}

std::optional<ElementReach> element_reach(const std::vector<uint64_t>& shape, const std::vector<int64_t>& strides) {
  ElementReach reach;
  for (uint64_t extent : shape) {
    if (extent == DYNAMIC) return std::nullopt;
    if (extent == 0) reach.empty = true;
  }
  if (reach.empty) return reach;
  for (size_t d = 0; d < shape.size(); ++d) {
    // (extent - 1) * stride, added to the side its sign reaches.
    const uint64_t last = shape[d] - 1;
    int64_t span = 0;
    if (last > static_cast<uint64_t>(INT64_MAX) ||
        __builtin_mul_overflow(static_cast<int64_t>(last), strides[d], &span)) {
      if (strides[d] != 0) reach.overflow = true;
      continue;
    }
    int64_t& side = span < 0 ? reach.lowest : reach.highest;
    if (__builtin_add_overflow(side, span, &side)) reach.overflow = true;
  }
  return reach;
}

Status check_dense_buffer(const ElementType& type, const std::optional<ExtensionType>& extension,
                          const std::vector<uint64_t>& shape, const TensorLayout& layout, uint64_t byte_offset,
                          uint64_t length) {
  if (!is_dense_layout(layout.kind()) || has_dynamic_extent(shape)) return {};
  const auto* strided = layout.get_if<StridedLayout>();
  // Strided elements may lie on either side of the offset; where they
  // really are is checked next.
  QLX_TRY(check_element_count(type, extension, shape, strided ? 0 : byte_offset, length));
  if (!strided) return {};
  return check_strided_reach(type, extension, shape, strided->strides, byte_offset, length);
}

Status check_layout_buffers(const TensorLayout& layout, const std::vector<uint64_t>& shape, const ElementType& type,
                            const std::optional<ExtensionType>& extension, std::span<const uint64_t> sizes) {
  const Status fits = layout.validate_against_shape(shape);
  if (!fits.ok()) return CoreError::LayoutShapeMismatch(fits.error().message());
  const auto needed = layout_buffer_count(layout);
  if (!needed) return {};
  if (sizes.size() < *needed) return CoreError::TooFewLayoutBuffers(kind_number(layout), *needed, sizes.size());
  for (const PlannedBuffer& b : layout_minimums(layout, shape, type, extension)) {
    if (b.index < sizes.size() && sizes[b.index] < b.minimum)
      return CoreError::LayoutBufferTooSmall(b.index, b.role, sizes[b.index], kind_number(layout), b.minimum);
  }
  return {};
}

Status check_quantization_buffers(const TensorLayout& layout, const QuantizationScheme& scheme,
                                  std::span<const BufferHandle> rows) {
  const Status valid = scheme.validate_buffers(rows, 0);
  if (!valid.ok()) return CoreError::QuantizationBuffersInvalid(valid.error().message());
  const auto own = layout_buffer_count(layout);
  if (!own) return {};
  for (uint32_t index : scheme_buffer_indices(scheme)) {
    if (index < *own) return CoreError::QuantizationBufferInsideLayout(index, kind_number(layout), *own - 1);
  }
  return {};
}

Status check_tensor_buffers(const TensorDescriptor& d, std::span<const uint64_t> sizes) {
  if (d.is_composite_head()) return {};
  QLX_TRY(check_dense_buffer(d.element_type(), d.extension_type(), d.shape(), d.layout(), d.byte_offset(),
                             sizes.empty() ? 0 : sizes[0]));
  QLX_TRY(check_layout_buffers(d.layout(), d.shape(), d.element_type(), d.extension_type(), sizes));
  if (!d.quantization()) return {};
  QLX_ASSIGN_OR_RETURN(QuantizationScheme scheme, QuantizationScheme::decode(*d.quantization()));
  return check_quantization_buffers(d.layout(), scheme, d.buffers());
}

Status check_tensor_buffers(const TensorDescriptor& d) {
  // At most 255 rows: the sizes fit on the stack.
  std::array<uint64_t, 256> sizes;
  const auto& rows = d.buffers();
  const size_t n = std::min(rows.size(), sizes.size());
  for (size_t i = 0; i < n; ++i) sizes[i] = rows[i].byte_size;
  return check_tensor_buffers(d, std::span<const uint64_t>(sizes.data(), n));
}

}  // namespace quilix
