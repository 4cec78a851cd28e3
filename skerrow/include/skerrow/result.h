#pragma once
// A value or an error, for the sandbox's fallible operations. Errors are wrapped in `Err` so that
// a result whose value and error share one type (a host's text answer or its failure text) stays
// unambiguous.
#include <optional>
#include <utility>
#include <variant>

namespace skerrow {

template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> fail(E&& error) {
  return Err<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

#if __cplusplus >= 202002L  // the engine's sources build as C++17
  bool operator==(const Result&) const = default;
#endif

 private:
  std::variant<T, E> v_;
};

// Success with nothing to return, or one error.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F>
  Result(Err<F> e) : err_(std::move(e.error)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  E& error() & { return *err_; }
  const E& error() const& { return *err_; }
  E&& error() && { return std::move(*err_); }

#if __cplusplus >= 202002L
  bool operator==(const Result&) const = default;
#endif

 private:
  std::optional<E> err_;
};

}  // namespace skerrow
