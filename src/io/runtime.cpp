#include "io/runtime.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace quilix::io {
namespace {

using Clock = std::chrono::steady_clock;

// The check of the block_on running on this thread. Workers have none.
struct ThreadWaits {
  const InterruptCheck* check = nullptr;
  bool stopped = false;
  Clock::time_point asked{};
};
thread_local ThreadWaits t_waits;

}  // namespace

bool interrupt_requested(Wake why) {
  ThreadWaits& w = t_waits;
  if (!w.check) return why == Wake::Signal;
  if (w.stopped) return true;
  const Clock::time_point now = Clock::now();
  if (why == Wake::Step && now - w.asked < Runtime::kWaitSlice) return false;
  w.asked = now;
  w.stopped = (*w.check)();
  return w.stopped;
}

const InterruptCheck& step_poll() {
  static const InterruptCheck poll = [] { return interrupt_requested(Wake::Step); };
  return poll;
}

int wait_slice_ms() {
  return t_waits.check ? static_cast<int>(Runtime::kWaitSlice.count()) : -1;
}

IoError interrupted(std::string_view operation, std::string_view path) {
  return IoError::from_errno(EINTR, operation, path);
}

InterruptScope::InterruptScope(const InterruptCheck& check)
    : installed_(static_cast<bool>(check)),
      previous_check_(t_waits.check),
      previous_stopped_(t_waits.stopped),
      previous_asked_(t_waits.asked) {
  if (installed_) t_waits = ThreadWaits{&check, false, Clock::now()};
}

InterruptScope::~InterruptScope() {
  if (installed_) t_waits = ThreadWaits{previous_check_, previous_stopped_, previous_asked_};
}

Runtime Runtime::build(unsigned max_workers) {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  unsigned cap = std::min(cores, kMaxWorkers);
  return Runtime(max_workers == 0 ? cap : std::min(max_workers, cap));
}

bool Runtime::run_blocking(size_t count, const std::function<void(size_t)>& job) const noexcept {
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  auto drain = [&](bool asks) noexcept {
    for (;;) {
      // Only the calling thread may ask: the check belongs to its caller.
      if (asks && interrupt_requested(Wake::Step)) stop.store(true, std::memory_order_relaxed);
      if (stop.load(std::memory_order_relaxed)) return;
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      job(i);
    }
  };
  // Asked before any worker starts, too: starting them may take longer
  // than the jobs.
  if (interrupt_requested(Wake::Step)) return count == 0;
  size_t helpers = std::min<size_t>(max_workers_, count);
  helpers = helpers ? helpers - 1 : 0;
  std::vector<std::thread> workers;
  try {
    workers.reserve(helpers);
    for (size_t i = 0; i < helpers; ++i) workers.emplace_back(drain, false);
  } catch (...) {
    // Out of threads or memory: the calling thread does the rest.
  }
  drain(true);
  for (auto& w : workers) w.join();
  // A stop that came after the last job was taken cut nothing short.
  return next.load(std::memory_order_relaxed) >= count;
}

}  // namespace quilix::io
