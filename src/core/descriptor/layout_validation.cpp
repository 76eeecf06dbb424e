/*
 * Checks a layout against a tensor shape, and a block-paged cache against its index buffers and
 * quantization scheme, each returning the first failure found. validate_against_shape dispatches
 * on the layout's kind to a per-kind check. Dimensions equal to DYNAMIC are skipped wherever sizes
 * are compared, while partition and overlay composites refuse them outright. The payload codec
 * does not call these checks, so a layout that decodes cleanly can still fail here.
 */
#include "core/descriptor/layout.h"

#include <limits>
#include <string>

#include "core/descriptor/buffer_handle.h"
#include "core/quantization/scheme.h"
#include "core/quantization/per_block_affine.h"
#include "core/quantization/per_channel_affine.h"

namespace quilix {
namespace {

using std::to_string;

CoreError invalid(const std::string& text) { return CoreError::InvalidLayout(text); }

std::string len_mismatch(const char* what, size_t count, size_t rank) {
  return std::string(what) + " (" + to_string(count) + ") != shape.rank() (" + to_string(rank) + ")";
}

// The length is compared first, so a rank-0 shape with non-empty strides reports a length mismatch
// and only empty strides reach the scalar message.
Status check_strided(const StridedLayout& s, size_t rank) {
  if (s.strides.size() != rank) return invalid(len_mismatch("strided layout: strides.len()", s.strides.size(), rank));
  if (rank == 0) return invalid("strided layout cannot be used for rank-0 (scalar) tensors");
  return {};
}

// Same order as check_strided: tile_shape length against rank first, then the scalar case.
Status check_tiled(const TiledLayout& t, size_t rank) {
  if (t.tile_shape().size() != rank)
    return invalid(len_mismatch("tiled layout: tile_shape.len()", t.tile_shape().size(), rank));
  if (rank == 0) return invalid("tiled layout cannot be used for rank-0 (scalar) tensors");
  return {};
}

// Each static dimension may be at most 2^bits; with bits 3 the limit is 8, so a dimension of 8
// passes and 9 fails.
Status check_morton(const MortonLayout& m, const std::vector<uint64_t>& shape) {
  const auto& bits = m.morton_bits();
  if (bits.size() != shape.size())
    return invalid(len_mismatch("Morton layout: morton_bits.len()", bits.size(), shape.size()));
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] == DYNAMIC) continue;
    // Shifting a 64-bit value by 64 or more is undefined, so such widths take the largest u64 as
    // the limit.
    uint64_t limit = bits[d] >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits[d]);
    if (shape[d] > limit)
      return invalid("Morton layout: shape[" + to_string(d) + "] (" + to_string(shape[d]) +
                     ") > 2^morton_bits[" + to_string(d) + "] (" + to_string(limit) + ")");
  }
  return {};
}

Status check_hilbert(const HilbertLayout& h, const std::vector<uint64_t>& shape) {
  if (h.hilbert_rank() != shape.size())
    return invalid("Hilbert layout: hilbert_rank (" + to_string(h.hilbert_rank()) +
                   ") != shape.rank() (" + to_string(shape.size()) + ")");
  // An order above 63 would make the shift below undefined, so it is refused before the side
  // length is computed.
  if (h.hilbert_order() > 63)
    return invalid("Hilbert layout: hilbert_order (" + to_string(h.hilbert_order()) +
                   ") would require dimension > " +
                   to_string(std::numeric_limits<uint64_t>::max()));
  // Every static dimension must equal the side exactly, e.g. order 4 needs each dimension to be
  // 16.
  uint64_t side = uint64_t{1} << h.hilbert_order();
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] == DYNAMIC) continue;
    if (shape[d] != side)
      return invalid("Hilbert layout: shape[" + to_string(d) + "] (" + to_string(shape[d]) +
                     ") != 2^hilbert_order (" + to_string(side) + ")");
  }
  return {};
}

// Repeats the decoder's permutation check for layouts built directly, and adds the rank >= 3
// requirement the decoder does not apply.
Status check_csf(const CsfLayout& c, size_t rank) {
  if (rank < 3) return invalid("CSF layout requires rank >= 3, got rank " + to_string(rank));
  if (c.mode_order.size() != rank)
    return invalid(len_mismatch("CSF layout: mode_order.len()", c.mode_order.size(), rank));
  std::vector<bool> seen(rank, false);
  for (size_t i = 0; i < c.mode_order.size(); ++i) {
    uint32_t v = c.mode_order[i];
    if (v >= rank)
      return invalid("CSF layout: mode_order[" + to_string(i) + "]=" + to_string(v) +
                     " out of range [0, " + to_string(rank) + ")");
    if (seen[v]) return invalid("CSF layout: mode_order contains duplicate value " + to_string(v));
    seen[v] = true;
  }
  return {};
}

// Only rank 3 with paging on axis 0 and a nonzero page size is accepted.
Status check_block_paged(const BlockPagedLayout& b, size_t rank) {
  if (rank != 3) return invalid("block-paged layout requires rank 3, got rank " + to_string(rank));
  if (b.paged_axis() != 0)
    return invalid("block-paged layout: paged_axis must be 0, got " + to_string(b.paged_axis()));
  if (b.page_size() == 0) return invalid("block-paged layout: page_size must be >= 1");
  return {};
}

// Group composites accept any shape; partition and overlay need every dimension static.
Status check_composite(const CompositeLayout& c, const std::vector<uint64_t>& shape) {
  if (c.composition_rule.kind() == CompositionRule::Kind::Group) return {};
  for (uint64_t e : shape)
    if (e == DYNAMIC)
      return invalid(
          "composite head: partition/overlay composition requires a fully static shape (no "
          "DYNAMIC dimension)");
  return {};
}

}  // namespace

// Row-major, col-major, private-extension and unknown layouts carry no shape-dependent parameters
// here and always pass.
Status TensorLayout::validate_against_shape(const std::vector<uint64_t>& shape) const {
  const TensorLayout& layout = *this;
  const size_t rank = shape.size();
  switch (layout.kind()) {
    case LayoutKind::RowMajor:
    case LayoutKind::ColMajor:
    case LayoutKind::PrivateExtension:
    case LayoutKind::Unknown:
      return {};
    case LayoutKind::Strided:
      return check_strided(*layout.get_if<StridedLayout>(), rank);
    case LayoutKind::Tiled:
      return check_tiled(*layout.get_if<TiledLayout>(), rank);
    case LayoutKind::Morton:
      return check_morton(*layout.get_if<MortonLayout>(), shape);
    case LayoutKind::Coo:
      if (rank == 0) return invalid("COO layout cannot be used for rank-0 (scalar) tensors");
      return {};
    case LayoutKind::Csr:
      if (rank != 2) return invalid("CSR layout requires rank 2, got rank " + to_string(rank));
      return {};
    case LayoutKind::Csc:
      if (rank != 2) return invalid("CSC layout requires rank 2, got rank " + to_string(rank));
      return {};
    case LayoutKind::Csf:
      return check_csf(*layout.get_if<CsfLayout>(), rank);
    case LayoutKind::BlockPaged:
      return check_block_paged(*layout.get_if<BlockPagedLayout>(), rank);
    case LayoutKind::Composite:
      return check_composite(*layout.get_if<CompositeLayout>(), shape);
    case LayoutKind::Hilbert:
      return check_hilbert(*layout.get_if<HilbertLayout>(), shape);
  }
  return {};
}

// seq_ptr must start at 0, never decrease and end at the block_table length, with every block id
// below num_pages. With num_seqs 2, seq_ptr [0,3,5] needs a 5-entry block_table, and [0,3,2] fails
// at index 1.
Status BlockPagedLayout::validate_index_buffers(uint64_t num_pages, uint32_t num_seqs,
                              const std::vector<uint64_t>& seq_ptr,
                              const std::vector<uint64_t>& block_table) {
  // Computed in 64 bits so num_seqs 0xFFFFFFFF does not wrap to zero.
  const uint64_t expected = uint64_t{num_seqs} + 1;
  if (seq_ptr.size() != expected)
    return invalid("block-paged: seq_ptr length " + to_string(seq_ptr.size()) +
                   " does not equal num_seqs + 1 = " + to_string(expected));
  // The length check above guarantees at least one entry, so index 0 exists.
  if (seq_ptr[0] != 0) return invalid("block-paged: seq_ptr[0] must be 0, got " + to_string(seq_ptr[0]));
  for (size_t k = 0; k + 1 < seq_ptr.size(); ++k) {
    if (seq_ptr[k] > seq_ptr[k + 1])
      return invalid("block-paged: seq_ptr is not non-decreasing at index " + to_string(k) +
                     ": seq_ptr[" + to_string(k) + "]=" + to_string(seq_ptr[k]) + " > seq_ptr[" +
                     to_string(k + 1) + "]=" + to_string(seq_ptr[k + 1]));
  }
  // seq_ptr has num_seqs + 1 entries, so seq_ptr[num_seqs] is its last entry.
  if (seq_ptr[num_seqs] != block_table.size())
    return invalid("block-paged: seq_ptr[num_seqs]=" + to_string(seq_ptr[num_seqs]) +
                   " does not equal block_table.len()=" + to_string(block_table.size()));
  for (size_t j = 0; j < block_table.size(); ++j) {
    // With num_pages 0, any non-empty block_table fails here.
    if (block_table[j] >= num_pages)
      return invalid("block-paged: block_table[" + to_string(j) + "]=" + to_string(block_table[j]) +
                     " >= num_pages=" + to_string(num_pages));
  }
  return {};
}

// Per-channel scales may not use axis 0, and per-block blocks must run along axis 0 with
// block_size equal to page_size; any other scheme passes unchecked.
Status BlockPagedLayout::validate_quantization_compatibility(
    const QuantizationScheme& scheme) const {
  const BlockPagedLayout& layout = *this;
  if (const auto* pc = scheme.get_if<PerChannelAffine>()) {
    if (pc->axis() == 0)
      return CoreError::InvalidQuantization(
          "block-paged: per-channel quantization (scheme 0x02) MUST NOT be applied to the paged "
          "axis (axis 0); use axis 1 (num_heads) or axis 2 (head_dim)");
  } else if (const auto* pb = scheme.get_if<PerBlockAffine>()) {
    if (pb->axis() != 0)
      return CoreError::InvalidQuantization(
          "block-paged: per-block-affine quantization (scheme 0x03) requires axis = 0, got axis = " +
          to_string(pb->axis()));
    if (pb->block_size() != layout.page_size())
      return CoreError::InvalidQuantization(
          "block-paged: per-block-affine quantization (scheme 0x03) requires block_size == "
          "page_size (" +
          to_string(layout.page_size()) + "), got block_size = " + to_string(pb->block_size()));
  }
  return {};
}

}  // namespace quilix
