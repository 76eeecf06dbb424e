// What the extension module knows of the C interface's records beyond the
// exported functions. Nothing here is exported: a caller of the header alone
// can neither set nor read it.
#pragma once

#include "quilix/quilix.h"

namespace quilix::capi {

// Marks a buffer as memory this module holds in host memory, whatever device
// its row names: the capsule carries that truth to every consumer, whoever
// hands it over (a wrapper forwarding a tensor's capsule, a producer passing
// on a tensor it took in). A buffer a foreign producer made never carries
// the mark, so its memory keeps the device it was placed on.
void mark_held_on_host(QuilixBuffer* buf) noexcept;
bool held_on_host(const QuilixBuffer* buf) noexcept;

}  // namespace quilix::capi
