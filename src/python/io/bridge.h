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
#include "python/bind.h"

namespace quilix::py {

// A path argument: a str, encoded for the file system as the interpreter
// encodes paths, holding no NUL, which the system calls would take for the
// path's end and so reach another file; ValueError "embedded null byte"
// with the parameter's note otherwise.
std::string path_from_python(PyObject* o, const char* param);

// Releases the lock, builds a runtime for this one call, runs op(runtime) on
// it and drops it before the lock is taken back (on every path). `op`
// returns a Result whose error is a ContainerError; a runtime that cannot be
// built is that error's Io kind.
template <class F>
auto run_on_fresh_runtime(F&& op) -> std::invoke_result_t<F, const io::Runtime&> {
  AllowThreads unlocked;
  auto runtime = io::Runtime::build();
  if (!runtime.ok()) return io::ContainerError::Io(std::move(runtime).error());
  return runtime->block_on([&] { return op(*runtime); });
}

// Runs op() on an object's own runtime with the lock released.
template <class F>
auto run_unlocked(const io::Runtime& runtime, F&& op) -> std::invoke_result_t<F> {
  AllowThreads unlocked;
  return runtime.block_on(std::forward<F>(op));
}

// The runtime a stream object keeps for its lifetime, built with the lock
// held; FileError "failed to start the stream runtime: {}" when it cannot be.
io::Runtime build_stream_runtime();

}  // namespace quilix::py
