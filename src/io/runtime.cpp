#include "io/runtime.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace quilix::io {

Result<Runtime, IoError> Runtime::build(unsigned max_workers) {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  unsigned cap = std::min(cores, kMaxWorkers);
  return Runtime(max_workers == 0 ? cap : std::min(max_workers, cap));
}

void Runtime::run_blocking(size_t count, const std::function<void(size_t)>& job) const noexcept {
  std::atomic<size_t> next{0};
  auto drain = [&]() noexcept {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) job(i);
  };
  size_t helpers = std::min<size_t>(max_workers_, count);
  helpers = helpers ? helpers - 1 : 0;
  std::vector<std::thread> workers;
  try {
    workers.reserve(helpers);
    for (size_t i = 0; i < helpers; ++i) workers.emplace_back(drain);
  } catch (...) {
    // Out of threads or memory: the calling thread does the rest.
  }
  drain();
  for (auto& w : workers) w.join();
}

}  // namespace quilix::io
