// Helpers of the Composite class, visible to its test hooks.
#pragma once

#include <cstdint>

namespace quilix::py {

// The number of members a composite can have: at most 2^32-1, and not
// 0xFFFFFFFF, which the wire reserves for an open composite. Raises
// InvalidDescriptorError otherwise.
void check_composite_member_total(uint64_t count);

}  // namespace quilix::py
