// Checks of a layout against a shape, and the block-paged checks that look
// beyond the descriptor (index buffers, quantization). The codec and the
// assembling constructor do not compare layout and shape; callers that hold a
// shape and want the comparison use these.
#pragma once

#include <cstdint>
#include <vector>

#include "core/descriptor/layout.h"
#include "core/quantization/scheme.h"
#include "core/result.h"

namespace quilix {

// Nothing, or InvalidLayout naming the first parameter that does not fit.
Status validate_against_shape(const TensorLayout& layout, const std::vector<uint64_t>& shape);

// The index buffers of a paged cache: seq_ptr is a non-decreasing prefix sum
// of length num_seqs + 1 ending at len(block_table), every block id below
// num_pages.
Status validate_index_buffers(uint64_t num_pages, uint32_t num_seqs,
                              const std::vector<uint64_t>& seq_ptr,
                              const std::vector<uint64_t>& block_table);

// Per-channel scales may not run along the paged axis, and per-block blocks
// must be whole pages; other schemes pass. InvalidQuantization otherwise.
Status validate_quantization_compatibility(const BlockPagedLayout& layout,
                                           const QuantizationScheme& scheme);

}  // namespace quilix
