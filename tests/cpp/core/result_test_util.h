// The one way every C++ test takes the value of a result it needs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include "core/result.h"

namespace quilix::test_support {

// The value of a result a test cannot go on without. A failure is recorded
// with the error's text where the error has one, and the program stops:
// everything after it would read a value that is not there.
template <class T, class E>
T must(Result<T, E> r) {
  if (!r.ok()) {
    if constexpr (requires { r.error().message(); }) ADD_FAILURE() << r.error().message();
    else ADD_FAILURE() << "unexpected failure";
    std::abort();
  }
  return std::move(r).value();
}

}  // namespace quilix::test_support
