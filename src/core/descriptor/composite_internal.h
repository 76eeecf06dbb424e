// Helpers of the composite checks, visible to their tests.
#pragma once

#include <cstdint>

// The partition check's own helpers, which the same tests reach.
#include "core/descriptor/partition_internal.h"
#include "core/result.h"

namespace quilix::composite_internal {

// The accepted count is compared in full: a count that only agrees with the
// declared one in its low 32 bits is a mismatch. The error's count field is
// 32 bits wide, so a larger count is reported as 0xFFFFFFFF.
Status check_member_count(uint32_t declared, uint64_t accepted);

}  // namespace quilix::composite_internal
