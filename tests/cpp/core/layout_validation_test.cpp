/*
 * Table-driven checks of three layout validators: whether each layout kind accepts a tensor shape,
 * whether the block-paged index buffers (`seq_ptr`, `block_table`) are consistent, and whether a
 * quantization scheme may be applied to a block-paged layout. Small helpers build each layout
 * through its `create` factory and unwrap it at once. Every row then goes through `expect_status`,
 * which compares the returned status with the expected error text and, where one is given, its
 * error kind.
 */
#include "core/descriptor/layout.h"
#include "core/quantization/scheme.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/descriptor/buffer_handle.h"
#include "core/quantization/mxfp.h"
#include "core/quantization/nf4.h"
#include "core/quantization/per_block_affine.h"
#include "core/quantization/per_channel_affine.h"
#include "core/quantization/per_tensor_affine.h"

namespace quilix {
namespace {

// Shorthand for the DYNAMIC marker in shapes below: Morton and Hilbert skip the size check for
// such a dimension, while a partition composite refuses any shape holding one.
constexpr uint64_t D = DYNAMIC;

// One row of the shape table: `layout` is checked against `shape`, and `error` must match the
// refusal text exactly.
struct ShapeCase {
  const char* name;
  TensorLayout layout;
  std::vector<uint64_t> shape;
  const char* error;  // nullptr: accepted; else the InvalidLayout detail
};

// Accepted when `error` is null; otherwise refused with `error` as its text,
// and of `kind` when one is given.
void expect_status(const Status& s, const char* error,
                   std::optional<CoreErrorKind> kind = std::nullopt) {
  // A null `error` means success is expected; the message is streamed so a surprise refusal shows
  // its reason.
  if (!error) {
    EXPECT_TRUE(s.ok()) << s.error().message();
    return;
  }
  // ASSERT rather than EXPECT, so `s.error()` below is never read from an ok status.
  ASSERT_FALSE(s.ok());
  if (kind) {
    EXPECT_EQ(s.error().kind(), *kind);
  }
  // The text is compared whole, so any wording change in the validators must be mirrored in these
  // tables.
  EXPECT_EQ(s.error().text(), error);
}

// These helpers call `.value()` straight away, so each factory must accept its arguments;
// `paged(0)` passing here shows a zero page size is refused only later, by
// `validate_against_shape`.
TensorLayout morton(std::vector<uint32_t> bits) { return MortonLayout::create(std::move(bits)).value(); }
TensorLayout hilbert(uint32_t order, uint32_t rank) { return HilbertLayout::create(order, rank).value(); }
TensorLayout tiled(std::vector<uint64_t> tile) {
  // Only the tile shape varies between rows; every other argument is the same for each tiled case.
  return TiledLayout::create(std::move(tile), 0x01, 0x01, std::nullopt, std::nullopt, nullptr).value();
}
// Page size and paged axis vary; the remaining factory arguments are fixed for every case,
// including a 32-bit block-table index type.
BlockPagedLayout paged(uint32_t page_size, uint32_t paged_axis = 0) {
  return BlockPagedLayout::create(page_size, 16, paged_axis, 2, KvRole::Key, std::nullopt,
                                  BlockTableIndexType::Uint32)
      .value();
}

TEST(ValidateAgainstShape, Table) {
  // Rows also pin check order and bounds: a rank-0 strided layout with one stride reports the
  // count mismatch, not the scalar refusal; Morton bits of 64 or more impose no bound, while 63
  // bits accept exactly 2^63 and refuse 2^63+1; Hilbert refuses order 64 even with every dimension
  // dynamic, because 2^64 exceeds uint64; CSF with mode_order {0,0} at rank 2 reports rank before
  // the duplicate.
  const ShapeCase cases[] = {
      {"row-major any", RowMajorLayout{}, {D, 0, 5}, nullptr},
      {"strided rank 0 no strides", StridedLayout{{}}, {},
       "strided layout cannot be used for rank-0 (scalar) tensors"},
      {"strided rank 0 one stride", StridedLayout{{4}}, {},
       "strided layout: strides.len() (1) != shape.rank() (0)"},
      {"strided ok", StridedLayout{{8, 1}}, {2, 8}, nullptr},
      {"tiled count", tiled({4}), {8, 8}, "tiled layout: tile_shape.len() (1) != shape.rank() (2)"},
      {"tiled ok", tiled({4, 4}), {8, 8}, nullptr},
      {"morton ok", morton({3, 3}), {8, 8}, nullptr},
      {"morton too big", morton({3, 3}), {9, 8}, "Morton layout: shape[0] (9) > 2^morton_bits[0] (8)"},
      {"morton dynamic", morton({3, 3}), {D, 8}, nullptr},
      {"morton 64 bits", morton({64}), {~uint64_t{0} - 1}, nullptr},
      {"morton beyond 64 bits", morton({200}), {~uint64_t{0} - 1}, nullptr},
      {"morton 63 bits at the limit", morton({63}), {uint64_t{1} << 63}, nullptr},
      {"morton 63 bits over the limit", morton({63}), {(uint64_t{1} << 63) + 1},
       "Morton layout: shape[0] (9223372036854775809) > 2^morton_bits[0] (9223372036854775808)"},
      {"morton count", morton({3}), {8, 8}, "Morton layout: morton_bits.len() (1) != shape.rank() (2)"},
      {"hilbert ok", hilbert(3, 2), {8, 8}, nullptr},
      {"hilbert dim 1", hilbert(3, 2), {8, 4}, "Hilbert layout: shape[1] (4) != 2^hilbert_order (8)"},
      {"hilbert dynamic", hilbert(3, 2), {8, D}, nullptr},
      {"hilbert order 63", hilbert(63, 2), {uint64_t{1} << 63, D}, nullptr},
      {"hilbert order 64", hilbert(64, 2), {D, D},
       "Hilbert layout: hilbert_order (64) would require dimension > 18446744073709551615"},
      {"hilbert rank", hilbert(3, 2), {8}, "Hilbert layout: hilbert_rank (2) != shape.rank() (1)"},
      {"coo rank 0", CooLayout{}, {}, "COO layout cannot be used for rank-0 (scalar) tensors"},
      {"csr rank 3", CsrLayout{}, {2, 2, 2}, "CSR layout requires rank 2, got rank 3"},
      {"csc rank 1", CscLayout{}, {2}, "CSC layout requires rank 2, got rank 1"},
      {"csf ok", CsfLayout{0, {2, 0, 1}}, {2, 3, 4}, nullptr},
      {"csf duplicate", CsfLayout{0, {0, 0, 1}}, {2, 3, 4},
       "CSF layout: mode_order contains duplicate value 0"},
      {"csf range", CsfLayout{0, {0, 3, 1}}, {2, 3, 4}, "CSF layout: mode_order[1]=3 out of range [0, 3)"},
      {"csf rank 2 first", CsfLayout{0, {0, 0}}, {2, 3}, "CSF layout requires rank >= 3, got rank 2"},
      {"csf count", CsfLayout{0, {0, 1}}, {2, 3, 4}, "CSF layout: mode_order.len() (2) != shape.rank() (3)"},
      {"paged ok", paged(16), {16, 8, 64}, nullptr},
      {"paged rank", paged(16), {16, 8}, "block-paged layout requires rank 3, got rank 2"},
      {"paged axis", paged(16, 1), {16, 8, 64}, "block-paged layout: paged_axis must be 0, got 1"},
      {"paged page size", paged(0), {16, 8, 64}, "block-paged layout: page_size must be >= 1"},
      {"group dynamic", CompositeLayout{CompositionRule::group(), 2}, {D, 4}, nullptr},
      {"partition dynamic", CompositeLayout{CompositionRule::partition(), 2}, {D, 4},
       "composite head: partition/overlay composition requires a fully static shape (no DYNAMIC "
       "dimension)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every refusal in this table must carry the InvalidLayout kind.
    expect_status(c.layout.validate_against_shape(c.shape), c.error, CoreErrorKind::InvalidLayout);
  }
}

// The rows show the rules: `seq_ptr` has `num_seqs + 1` entries, starts at 0, never decreases and
// ends at `block_table`'s length, and every block index is below `num_pages`. In the first row
// sequence 0 owns block 0 and sequence 1 owns blocks 3 and 2, all under 4. The last row shows
// `num_seqs + 1` computed without 32-bit wraparound.
TEST(ValidateIndexBuffers, Table) {
  struct Case {
    uint64_t num_pages;
    uint32_t num_seqs;
    std::vector<uint64_t> seq_ptr, block_table;
    const char* error;
  };
  const Case cases[] = {
      {4, 2, {0, 1, 3}, {0, 3, 2}, nullptr},
      {4, 0, {0}, {}, nullptr},
      {4, 2, {0, 1}, {0}, "block-paged: seq_ptr length 2 does not equal num_seqs + 1 = 3"},
      {4, 1, {1, 1}, {0}, "block-paged: seq_ptr[0] must be 0, got 1"},
      {4, 2, {0, 2, 1}, {0},
       "block-paged: seq_ptr is not non-decreasing at index 1: seq_ptr[1]=2 > seq_ptr[2]=1"},
      {4, 1, {0, 2}, {0}, "block-paged: seq_ptr[num_seqs]=2 does not equal block_table.len()=1"},
      {4, 2, {0, 1, 3}, {0, 4, 2}, "block-paged: block_table[1]=4 >= num_pages=4"},
      // num_seqs + 1 must not wrap in 32 bits.
      {4, 0xFFFFFFFF, {0}, {},
       "block-paged: seq_ptr length 1 does not equal num_seqs + 1 = 4294967296"},
  };
  for (const auto& c : cases) {
    // No error kind is passed here, so only the message text is compared.
    expect_status(BlockPagedLayout::validate_index_buffers(c.num_pages, c.num_seqs, c.seq_ptr, c.block_table),
                  c.error);
  }
}

// Against a block-paged layout, per-channel quantization must avoid axis 0 (the paged axis), and
// per-block must use axis 0 with `block_size` equal to the page size. NF4 and MXFP on axis 0 are
// accepted. Refusals carry the InvalidQuantization kind.
TEST(ValidateQuantizationCompatibility, Table) {
  const ElementType f16(ElementKind::Float16);
  struct Case {
    QuantizationScheme scheme;
    const char* error;
  };
  const Case cases[] = {
      {PerTensorAffine::create(0.5f, 0).value(), nullptr},
      {PerChannelAffine::symmetric(1, 1).value(), nullptr},
      {PerChannelAffine::symmetric(0, 1).value(),
       "block-paged: per-channel quantization (scheme 0x02) MUST NOT be applied to the paged axis "
       "(axis 0); use axis 1 (num_heads) or axis 2 (head_dim)"},
      {PerBlockAffine::symmetric(0, 16, 3, f16).value(), nullptr},
      // Only the affine per-channel and per-block schemes have paging rules.
      {NF4::create(0, 64, 1).value(), nullptr},
      {MXFP::create(0, 32, 1).value(), nullptr},
      {PerBlockAffine::symmetric(1, 16, 3, f16).value(),
       "block-paged: per-block-affine quantization (scheme 0x03) requires axis = 0, got axis = 1"},
      {PerBlockAffine::symmetric(0, 32, 3, f16).value(),
       "block-paged: per-block-affine quantization (scheme 0x03) requires block_size == page_size "
       "(16), got block_size = 32"},
  };
  // A page size of 16 makes the accepted per-block row (block size 16) match, and the
  // block-size-32 row fail.
  const BlockPagedLayout layout = paged(16);
  for (const auto& c : cases) {
    expect_status(layout.validate_quantization_compatibility(c.scheme), c.error,
                  CoreErrorKind::InvalidQuantization);
  }
}

}  // namespace
}  // namespace quilix
