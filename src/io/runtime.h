// Runtime: what every file operation runs on. Operations are blocking POSIX
// calls made on the calling thread (block_on), with the interpreter lock
// released by the caller; large batches of positioned reads are spread over
// a few blocking workers that exist only for the batch and are joined before
// it returns, so nothing outlives the call and no thread touches Python.
#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

#include "io/error.h"

namespace quilix::io {

class Runtime {
 public:
  // Workers are bounded by the core count and by this cap: past it the
  // page cache and memory bandwidth, not the threads, are the limit.
  static constexpr unsigned kMaxWorkers = 8;

  // `max_workers` 0 means the core count (capped at kMaxWorkers); 1 keeps
  // every operation on the calling thread.
  static Result<Runtime, IoError> build(unsigned max_workers = 0);

  // Runs `op` to completion on the calling thread and returns its result.
  template <class F>
  std::invoke_result_t<F> block_on(F&& op) const {
    return std::forward<F>(op)();
  }

  // The most threads a batch may occupy, the calling thread included.
  unsigned max_workers() const { return max_workers_; }

  // Runs job(0) .. job(count - 1), each once, on up to max_workers()
  // threads (the caller is one of them), and returns when all have ended.
  // A worker that cannot be started leaves its share to the others.
  void run_blocking(size_t count, const std::function<void(size_t)>& job) const noexcept;

 private:
  explicit Runtime(unsigned max_workers) : max_workers_(max_workers) {}
  unsigned max_workers_;
};

}  // namespace quilix::io
