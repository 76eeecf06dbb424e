// Result<T, E>: a value or an error. The format core, the container code and
// the C interface report every failure through it; nothing below the Python
// boundary throws across a public function.
#pragma once

#include <cassert>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/error.h"

namespace quilix {

// Every read of the decoders returns one, so the success path must cost no
// more than the value itself: the storage is a plain union with an inline
// destructor (a std::variant would dispatch through a table to destroy it),
// and a default Status never touches the error's bytes.
template <class T, class E = CoreError>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, std::decay_t<E>>,
                "value and error types must differ");

 public:
  Result(const T& value) : ok_(true) { construct_value(value); }
  Result(T&& value) : ok_(true) { construct_value(std::move(value)); }
  Result(const E& error) : ok_(false) { construct_error(error); }
  Result(E&& error) : ok_(false) { construct_error(std::move(error)); }
  // Lets `return {a, b};`-style and converting returns work for the value.
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_convertible_v<U&&, E> &&
                                          !std::is_same_v<std::decay_t<U>, Result> &&
                                          !std::is_same_v<std::decay_t<U>, T>,
                                      int> = 0>
  Result(U&& value) : ok_(true) {
    construct_value(std::forward<U>(value));
  }
  // Builds the value where the Result lives, for values too large to move.
  template <class... A>
  explicit Result(std::in_place_t, A&&... args) : ok_(true) {
    construct_value(std::forward<A>(args)...);
  }

  Result(const Result& other) : ok_(other.ok_) {
    if (ok_) construct_value(other.value_);
    else construct_error(other.error_);
  }
  Result(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                  std::is_nothrow_move_constructible_v<E>)
      : ok_(other.ok_) {
    if (ok_) construct_value(std::move(other.value_));
    else construct_error(std::move(other.error_));
  }
  Result& operator=(const Result& other) {
    if (this != &other) assign(other);
    return *this;
  }
  Result& operator=(Result&& other) noexcept(std::is_nothrow_move_constructible_v<T> &&
                                             std::is_nothrow_move_constructible_v<E>) {
    if (this != &other) assign(std::move(other));
    return *this;
  }
  ~Result() { destroy(); }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok(); }

  // Reading the side a Result does not hold reads the other member of the
  // union; debug builds stop there.
  T& value() & {
    assert(ok_);
    return value_;
  }
  const T& value() const& {
    assert(ok_);
    return value_;
  }
  T&& value() && {
    assert(ok_);
    return std::move(value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& {
    assert(!ok_);
    return error_;
  }
  E&& error() && {
    assert(!ok_);
    return std::move(error_);
  }

 private:
  template <class... A>
  void construct_value(A&&... a) {
    ::new (static_cast<void*>(std::addressof(value_))) T(std::forward<A>(a)...);
  }
  template <class A>
  void construct_error(A&& a) {
    ::new (static_cast<void*>(std::addressof(error_))) E(std::forward<A>(a));
  }
  void destroy() {
    if (ok_) value_.~T();
    else error_.~E();
  }
  // Copy-and-swap would need a swappable T; destroying and rebuilding keeps
  // the requirements at those of construction.
  template <class R>
  void assign(R&& other) {
    destroy();
    ok_ = other.ok_;
    if (ok_) construct_value(std::forward<R>(other).value_);
    else construct_error(std::forward<R>(other).error_);
  }

  union {
    T value_;
    E error_;
  };
  bool ok_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // Not defaulted: `return {};` would then zero the whole error before
  // marking it absent.
  Result() noexcept {}
  Result(const E& error) : e_(error) {}
  Result(E&& error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  const E& error() const& {
    assert(!ok());
    return *e_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*e_);
  }

 private:
  std::optional<E> e_;
};

using Status = Result<void, CoreError>;

}  // namespace quilix

#define QLX_CONCAT_INNER(a, b) a##b
#define QLX_CONCAT(a, b) QLX_CONCAT_INNER(a, b)

// Failures are marked unlikely: a decoder is a long chain of these, and
// without the hint the compiler's estimate of reaching its end decays with
// every check until it compiles the common path as cold code.

// Returns the error of a failed Result from the enclosing function.
#define QLX_TRY(expr)                                    \
  do {                                                   \
    auto&& qlx_try_result_ = (expr);                     \
    if (!qlx_try_result_.ok()) [[unlikely]]              \
      return std::move(qlx_try_result_).error();         \
  } while (0)

// Declares `lhs` from the value of a Result, or returns its error.
#define QLX_ASSIGN_OR_RETURN(lhs, expr) \
  QLX_ASSIGN_OR_RETURN_IMPL(QLX_CONCAT(qlx_result_, __LINE__), lhs, expr)
#define QLX_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)             \
  auto tmp = (expr);                                          \
  if (!tmp.ok()) [[unlikely]] return std::move(tmp).error();  \
  lhs = std::move(tmp).value()
