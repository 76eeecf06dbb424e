// Runtime: what every file operation runs on. Operations are blocking POSIX
// calls made on the calling thread, with the interpreter lock released by
// the caller; large batches of positioned reads are spread over a few
// blocking workers that exist only for the batch and are joined before it
// returns, so nothing outlives the call and no thread touches Python.
//
// No wait outlasts the caller's wish to stop. Every wait of the I/O layer (a
// read or write on a pipe, socket or terminal, the open of a FIFO, a long
// run of reads or writes on a file) wakes when a signal reaches its thread
// and, while block_on has a check installed, at least every kWaitSlice, and
// asks that check whether to go on. A check that answers true ends the wait
// with an interrupted IoError (is_interrupted()), which the operation returns
// like any other failure. Without a check there is no one to ask: a signal
// ends the wait at once and the caller decides what it means. EINTR is never
// simply retried, since a signal is how a user tells a process to stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

#include "io/error.h"

namespace quilix::io {

// Asked on the thread that called block_on, never on a worker: true means
// give up. It may take the caller's locks and run the caller's handlers.
using InterruptCheck = std::function<bool()>;

// Why a wait woke without what it waited for.
enum class Wake {
  Signal,  // a signal interrupted the system call
  Slice,   // a timed wait ran out
  Step,    // a long run of work reached the end of one of its steps
};

// Whether the wait that woke for `why` should end: asks the calling
// thread's check (once stopped, every later wait of the same block_on ends
// at once without asking again). Steps ask at most once per kWaitSlice.
bool interrupt_requested(Wake why);

// The poll the core's long computations take when an operation runs them
// (the check of a composite's members as a whole): interrupt_requested as
// a Step, so it asks the check of the running block_on at most once per
// kWaitSlice.
const InterruptCheck& step_poll();

// How long one system wait may sleep before asking: kWaitSlice with a check
// installed, no limit (-1) without.
int wait_slice_ms();

// The interrupted error of `operation` on `path`.
IoError interrupted(std::string_view operation, std::string_view path);

// Installs `check` for the calling thread for its lifetime; an empty check
// leaves whatever an enclosing scope installed.
class InterruptScope {
 public:
  explicit InterruptScope(const InterruptCheck& check);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  bool installed_;
  const InterruptCheck* previous_check_;
  bool previous_stopped_;
  std::chrono::steady_clock::time_point previous_asked_;
};

class Runtime {
 public:
  // Workers are bounded by the core count and by this cap: past it the
  // page cache and memory bandwidth, not the threads, are the limit.
  static constexpr unsigned kMaxWorkers = 8;
  // Long enough that asking costs nothing measurable, short enough that a
  // user who pressed Ctrl-C does not notice the wait.
  static constexpr std::chrono::milliseconds kWaitSlice{50};

  // `max_workers` 0 means the core count (capped at kMaxWorkers); 1 keeps
  // every operation on the calling thread. Nothing is started here: workers
  // exist only while a batch runs.
  static Runtime build(unsigned max_workers = 0);

  // Runs `op` on the calling thread and returns its result, with `check`
  // installed for the waits it makes (see above). An operation needs no
  // block_on to run, only to have someone to ask; an empty check leaves the
  // one of an enclosing block_on in place.
  template <class F>
  std::invoke_result_t<F> block_on(F&& op, const InterruptCheck& check = {}) const {
    InterruptScope scope(check);
    return std::forward<F>(op)();
  }

  // The most threads a batch may occupy, the calling thread included.
  unsigned max_workers() const { return max_workers_; }

  // Runs job(0) .. job(count - 1), each once, on up to max_workers()
  // threads (the caller is one of them), and returns when all have ended.
  // A worker that cannot be started leaves its share to the others. Before
  // and between jobs the calling thread asks the check of its block_on (as a
  // Step); once it says stop, no further job starts, and the result is false
  // unless every job had started already.
  bool run_blocking(size_t count, const std::function<void(size_t)>& job) const noexcept;

 private:
  explicit Runtime(unsigned max_workers) : max_workers_(max_workers) {}
  unsigned max_workers_;
};

}  // namespace quilix::io
