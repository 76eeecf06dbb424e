// QLX_NEVER(x) marks a condition that the checks every door runs already
// rule out, where code keeps a defence anyway: `if (QLX_NEVER(x)) refuse;`.
// A debug build stops at the first x that holds, since a door has let
// through what it must not; a release build evaluates x and keeps the
// refusal, so a missed case costs an error instead of a bad read.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace quilix::detail {

inline bool never_holds(bool holds, const char* condition, const char* file, int line) {
  if (holds) {
    std::fprintf(stderr, "%s:%d: invariant broken: QLX_NEVER(%s)\n", file, line, condition);
    std::abort();
  }
  return false;
}

}  // namespace quilix::detail

#ifdef NDEBUG
#define QLX_NEVER(x) static_cast<bool>(x)
#else
#define QLX_NEVER(x) ::quilix::detail::never_holds(static_cast<bool>(x), #x, __FILE__, __LINE__)
#endif
