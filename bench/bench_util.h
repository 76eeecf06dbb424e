// What the benchmark programs share.
#pragma once

#include <cstdlib>
#include <utility>

#include "core/result.h"

namespace quilix::bench {

// The value of a result a benchmark cannot go on without; a failure ends the
// program, since a figure measured past it would mean nothing.
template <class T, class E>
T must(Result<T, E> r) {
  if (!r.ok()) std::abort();
  return std::move(r).value();
}

}  // namespace quilix::bench
