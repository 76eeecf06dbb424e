// The contents of a compressed sparse tensor's index buffers. The buffer
// plan holds every buffer to its size; what the indices say is left as it
// is on the way in, so a file or a caller may carry a column index past the
// matrix or pointers that run backwards. A consumer that indexes with them
// unchecked (SciPy's kernels do) must have them checked first, once, at the
// hand-off: this is that check.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/descriptor/layout.h"
#include "core/result.h"

namespace quilix {

// For a CSR or CSC layout over `shape`: both extents known and below 2^63
// (SparseExtentUnindexable); the pointers (buffer 2, one per row of CSR or
// column of CSC, plus one) start at 0 (SparsePointerNotAtZero), never
// decrease (SparsePointerDecreases) and never pass nnz (SparsePointerPastNnz);
// each of the nnz indices (buffer 1) is below the other extent
// (SparseIndexOutOfRange). Entries are little-endian uint64; bytes past the
// ones the layout addresses are not read. The first bad entry is named. A
// shape the layout does not suit is LayoutShapeMismatch and a buffer too
// short for its entries LayoutBufferTooSmall, as in the buffer plan. Other
// layouts pass: their indices are not looked at here. One pass, no copy.
Status check_compressed_indices(const TensorLayout& layout, const std::vector<uint64_t>& shape,
                                std::span<const uint8_t> indices, std::span<const uint8_t> pointers);

}  // namespace quilix
