// Helpers of the composite checks, visible to their tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/descriptor/composite.h"
#include "core/result.h"

namespace quilix::composite_internal {

// The accepted count is compared in full: a count that only agrees with the
// declared one in its low 32 bits is a mismatch. The error's count field is
// 32 bits wide, so a larger count is reported as 0xFFFFFFFF.
Status check_member_count(uint32_t declared, uint64_t accepted);

// The first overlapping pair of partition boxes in the order the error
// names them (the lowest i that overlaps any other box, then the lowest j
// it overlaps), or nothing when no two overlap. `direct_limit` overrides the
// number of boxes on either side below which the search compares them all;
// a small one sends more of the search through its splitting steps.
std::optional<std::pair<size_t, size_t>> first_overlap(const std::vector<CompositeHead::Box>& boxes,
                                                       std::optional<size_t> direct_limit = std::nullopt);

}  // namespace quilix::composite_internal
