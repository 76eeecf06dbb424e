/*
 * Checks the index buffers of a CSR or CSC tensor before a consumer indexes with them. The layout
 * must suit the shape, and both extents must be below 2^63. Each buffer must hold enough 8-byte
 * little-endian entries. The pointers must start at 0, never decrease and never pass nnz, and each
 * index must lie below the uncompressed extent. Each check returns at the first failure it meets,
 * so a caller learns of one bad entry at a time.
 */
#include "core/descriptor/sparse_indices.h"

#include <string>

#include "core/descriptor/buffer_handle.h"
#include "core/descriptor/cursor.h"
#include "core/descriptor/shape_math.h"

namespace quilix {
namespace {

constexpr uint64_t kIndexBytes = 8;
// Consumers index with signed 64-bit integers: an extent at or past this
// has positions they cannot name.
constexpr uint64_t kIndexableLimit = uint64_t{1} << 63;

}  // namespace

Status check_compressed_indices(const TensorLayout& layout, const std::vector<uint64_t>& shape,
                                std::span<const uint8_t> indices, std::span<const uint8_t> pointers) {
  const LayoutKind kind = layout.kind();
  // Other layouts return success without their buffers or the shape being looked at.
  if (kind != LayoutKind::Csr && kind != LayoutKind::Csc) return {};
  const Status fits = layout.validate_against_shape(shape);
  if (!fits.ok()) return CoreError::LayoutShapeMismatch(fits.error().message());
  const bool csr = kind == LayoutKind::Csr;
  const auto kind_number = static_cast<uint8_t>(kind);
  const uint64_t nnz = csr ? layout.get_if<CsrLayout>()->nnz : layout.get_if<CscLayout>()->nnz;

  for (size_t dim = 0; dim < 2; ++dim) {
    const uint64_t extent = shape[dim];
    // A DYNAMIC extent refused here is named as "dynamic" rather than by its number.
    if (extent >= kIndexableLimit)
      return CoreError::SparseExtentUnindexable(kind_number, dim,
                                                extent == DYNAMIC ? "dynamic" : std::to_string(extent));
  }
  // The pointers run along the compressed dimension, the indices across it.
  const size_t pointer_dim = csr ? 0 : 1;
  const size_t index_dim = 1 - pointer_dim;
  // This cannot wrap, since the extent was just shown to be below 2^63. For a 3 x 5 CSR matrix
  // there are 4 row pointers, and each column index must be below 5.
  const uint64_t pointer_count = shape[pointer_dim] + 1;
  const uint64_t other_extent = shape[index_dim];
  const char* pointer_role = csr ? "row_ptr" : "col_ptr";
  const char* index_role = csr ? "col_indices" : "row_indices";

  // Counts below 2^63 and nnz of any size: the division keeps the
  // comparison from wrapping.
  if (pointers.size() / kIndexBytes < pointer_count)
    return CoreError::LayoutBufferTooSmall(2, pointer_role, pointers.size(), kind_number,
                                           saturating_mul(pointer_count, kIndexBytes));
  // Only whole entries count: a 31-byte buffer holds 3 indices, so trailing bytes past the last
  // full entry are never read.
  if (indices.size() / kIndexBytes < nnz)
    return CoreError::LayoutBufferTooSmall(1, index_role, indices.size(), kind_number,
                                           saturating_mul(nnz, kIndexBytes));

  uint64_t previous = 0;
  for (uint64_t i = 0; i < pointer_count; ++i) {
    // The offset i * 8 stays inside the buffer because the size check above proved that
    // pointer_count whole entries fit.
    const auto p = load_le<uint64_t>(pointers, i * kIndexBytes);
    if (i == 0 && p != 0) return CoreError::SparsePointerNotAtZero(pointer_role, p);
    if (p < previous) return CoreError::SparsePointerDecreases(pointer_role, i, p, previous);
    if (p > nnz) return CoreError::SparsePointerPastNnz(pointer_role, i, p, nnz);
    previous = p;
  }
  for (uint64_t i = 0; i < nnz; ++i) {
    const auto index = load_le<uint64_t>(indices, i * kIndexBytes);
    if (index >= other_extent)
      return CoreError::SparseIndexOutOfRange(index_role, i, index, index_dim, other_extent);
  }
  return {};
}

}  // namespace quilix
