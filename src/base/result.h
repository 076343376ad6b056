#pragma once
// Result<T, E>: a value or an error, travelling up explicitly. E defaults to
// the service error; command bodies may fail with a plain text or a
// CommandError instead. TRY(expr) returns the error of a failed expression.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace brinvel {

template <class E>
struct Err {
  E error;
};
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return {std::forward<E>(e)};
}
inline Err<std::string> err(const char* text) { return {std::string(text)}; }

struct Unit {};

template <class T, class E = AppError>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <class U, class = std::enable_if_t<std::is_constructible_v<E, U&&>>>
  Result(Err<U> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT
  Result(const E& e) requires(!std::is_same_v<T, E>) : v_(std::in_place_index<1>, e) {}  // NOLINT
  Result(E&& e) requires(!std::is_same_v<T, E>) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation that has no value.
template <class E = AppError>
using Status = Result<Unit, E>;

inline Unit ok_unit() { return {}; }

}  // namespace brinvel

// Evaluate a Result; on failure return its error from the enclosing function.
#define BRINVEL_CONCAT_(a, b) a##b
#define BRINVEL_CONCAT(a, b) BRINVEL_CONCAT_(a, b)
#define TRY_IMPL_(tmp, expr)                                  \
  auto tmp = (expr);                                          \
  if (!tmp.ok()) return ::brinvel::err(std::move(tmp).error())
#define TRY(expr) TRY_IMPL_(BRINVEL_CONCAT(try_tmp_, __LINE__), expr)
// Like TRY, and bind the value to a new variable.
#define TRY_ASSIGN(var, expr)                                          \
  auto BRINVEL_CONCAT(try_tmp_, __LINE__) = (expr);                    \
  if (!BRINVEL_CONCAT(try_tmp_, __LINE__).ok())                        \
    return ::brinvel::err(std::move(BRINVEL_CONCAT(try_tmp_, __LINE__)).error()); \
  var = std::move(BRINVEL_CONCAT(try_tmp_, __LINE__)).value()
