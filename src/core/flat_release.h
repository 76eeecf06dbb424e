// Releasing something nested n deep through its own destructors takes n
// stack frames: a composite item of composite items, a Composite of
// Composites, a view of a view. A stream of a few bytes per level, or a
// loop in a caller's program, reaches depths no stack holds. release_flat
// keeps the depth constant: the outermost release on a thread runs at once,
// and every release started from inside it is queued and run by that outer
// one, one after another, once its own work is done.
#pragma once

#include <new>
#include <utility>
#include <vector>

namespace quilix {

// Runs `release(object)` now, or queues it when a release is already under
// way on this thread. By the time the outermost call returns, everything
// queued under it has run.
void release_flat(void (*release)(void*), void* object) noexcept;

// Releases `members`, whose elements may hold members of their own, through
// release_flat; for the destructor of a nested value.
template <class T>
void release_members_flat(std::vector<T>& members) noexcept {
  if (members.empty()) return;
  auto* owned = new (std::nothrow) std::vector<T>(std::move(members));
  // Without memory to hand them over they go with their owner, by the
  // recursion this exists to avoid: correct, merely deeper.
  if (!owned) return;
  release_flat([](void* p) { delete static_cast<std::vector<T>*>(p); }, owned);
}

}  // namespace quilix
