/*
 * Keeps one flag and one queue per thread: the outermost call sets the flag and runs its release,
 * nested calls only queue theirs, and the outermost drains the queue before clearing the flag.
 */
#include "core/flat_release.h"

#include <utility>

namespace quilix {
namespace {

struct Pending {
  void (*release)(void*);
  void* object;
};

thread_local bool t_releasing = false;
thread_local std::vector<Pending> t_pending;

}  // namespace

void release_flat(void (*release)(void*), void* object) noexcept {
  if (t_releasing) {
    try {
      t_pending.push_back({release, object});
      return;
    } catch (...) {
      // No memory to queue it: released here, one level deeper.
    }
    release(object);
    return;
  }
  t_releasing = true;
  release(object);
  // Popped from the back, so work queued by a queued release runs before older entries.
  while (!t_pending.empty()) {
    const Pending next = t_pending.back();
    t_pending.pop_back();
    next.release(next.object);
  }
  t_releasing = false;
}

}  // namespace quilix
