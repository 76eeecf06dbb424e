// The bridge between the blocking Python calls and the I/O layer: every file
// and stream operation runs with the interpreter lock released, so other
// Python threads keep running while it waits. What crosses it is native
// data prepared beforehand, never a Python object.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "io/error.h"
#include "io/runtime.h"
#include "python/bind/bind.h"

namespace quilix::py {

// A path argument: a str, encoded for the file system as the interpreter
// encodes paths, holding no NUL, which the system calls would take for the
// path's end and so reach another file; ValueError "embedded null byte"
// with the parameter's note otherwise.
std::string path_from_python(PyObject* o, const char* param);

// While an I/O call waits with the lock let go, the interpreter's signal
// handlers must still run, or Ctrl-C could never stop a read from an empty
// pipe. The runtime asks check() whenever a wait is interrupted by a signal
// and every wait slice; it takes the lock back, runs the handlers and keeps
// what they raise, which ends the wait. raise_pending() raises it once the
// call is over and the lock is held again. The handlers run only on the
// interpreter's main thread; elsewhere the check answers false. A long
// computation that keeps the lock (the Composite constructor's member
// check) asks the same check.
class SignalWatch {
 public:
  SignalWatch();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  const io::InterruptCheck& check() const { return check_; }
  // With the lock held: raises what a handler raised during the call, if
  // anything did, in place of whatever the call returned.
  void raise_pending();

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
  io::InterruptCheck check_;
};

// A loop that keeps the lock over what may be millions of items (a
// composite's members as they are gathered, checked and converted) calls
// this with each item's position: before every kItemsPerSignalCheck-th
// item it runs the signal handlers and raises what they raise, so Ctrl-C
// stops the loop within a millisecond or so of its work.
inline constexpr size_t kItemsPerSignalCheck = 1024;
inline void check_signals_at(size_t item) {
  if (item % kItemsPerSignalCheck == 0) check_status(PyErr_CheckSignals());
}

namespace detail {
// Runs wait(check) with the lock released, `check` being the interrupt
// check of a SignalWatch, and raises what a handler raised meanwhile once
// the lock is held again.
template <class F>
auto wait_unlocked(F&& wait) -> std::invoke_result_t<F, const io::InterruptCheck&> {
  SignalWatch signals;
  auto result = [&] {
    AllowThreads unlocked;
    return wait(signals.check());
  }();
  signals.raise_pending();
  return result;
}
}  // namespace detail

// Releases the lock, builds a runtime for this one call, runs op(runtime) on
// it and drops it before the lock is taken back (on every path). What a
// signal handler raised meanwhile is raised instead of returning.
template <class F>
auto run_on_fresh_runtime(F&& op) -> std::invoke_result_t<F, const io::Runtime&> {
  return detail::wait_unlocked([&](const io::InterruptCheck& check) {
    const io::Runtime runtime = io::Runtime::build();
    return runtime.block_on([&] { return op(runtime); }, check);
  });
}

// Runs op() on an object's own runtime with the lock released; signals as
// for run_on_fresh_runtime.
template <class F>
auto run_unlocked(const io::Runtime& runtime, F&& op) -> std::invoke_result_t<F> {
  return detail::wait_unlocked(
      [&](const io::InterruptCheck& check) { return runtime.block_on(std::forward<F>(op), check); });
}

}  // namespace quilix::py
