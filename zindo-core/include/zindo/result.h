// Result<T, E>: the value of a fallible core operation, or the error that
// stopped it. The core never throws across its interface and never signals
// failure with a sentinel; every fallible call returns one of these.
//
// A Result is a plain value: copyable when T and E are, movable between
// threads, no internal synchronisation.
#pragma once

#include <utility>
#include <variant>

namespace zindo {

class Error;

// Wraps an error so that Result's constructor can tell it from a value even
// when T and E are the same type.
template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> make_err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err<E> err) : v_(std::in_place_index<1>, std::move(err.error)) {}
  Result(E err) requires(!std::is_same_v<T, E>) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Precondition: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Precondition: !ok().
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation that yields nothing on success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Err<E> err) : err_(true), e_(std::move(err.error)) {}
  Result(E err) : err_(true), e_(std::move(err)) {}

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  void value() const {}

  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  bool err_ = false;
  E e_{};
};

using Status = Result<void>;

}  // namespace zindo
