// Result<T, E>: a value or an error. The format core, the container code and
// the C interface report every failure through it; nothing below the Python
// boundary throws across a public function.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.h"

namespace quilix {

template <class T, class E = CoreError>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, std::decay_t<E>>,
                "value and error types must differ");

 public:
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(const E& error) : v_(std::in_place_index<1>, error) {}
  Result(E&& error) : v_(std::in_place_index<1>, std::move(error)) {}
  // Lets `return {a, b};`-style and converting returns work for the value.
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_convertible_v<U&&, E> &&
                                          !std::is_same_v<std::decay_t<U>, Result> &&
                                          !std::is_same_v<std::decay_t<U>, T>,
                                      int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(const E& error) : e_(error) {}
  Result(E&& error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}

  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

using Status = Result<void, CoreError>;

}  // namespace quilix

#define QLX_CONCAT_INNER(a, b) a##b
#define QLX_CONCAT(a, b) QLX_CONCAT_INNER(a, b)

// Returns the error of a failed Result from the enclosing function.
#define QLX_TRY(expr)                                    \
  do {                                                   \
    auto&& qlx_try_result_ = (expr);                     \
    if (!qlx_try_result_.ok())                           \
      return std::move(qlx_try_result_).error();         \
  } while (0)

// Declares `lhs` from the value of a Result, or returns its error.
#define QLX_ASSIGN_OR_RETURN(lhs, expr) \
  QLX_ASSIGN_OR_RETURN_IMPL(QLX_CONCAT(qlx_result_, __LINE__), lhs, expr)
#define QLX_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).error();   \
  lhs = std::move(tmp).value()
