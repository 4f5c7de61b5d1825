/*
 * Carries the outcome of a call in a two-way variant whose index alone says which side is held. A
 * function returns a plain value, or make_err(...) for a failure, and the converting constructors
 * fill the matching side. Callers test ok() before they unwrap, since the accessors check the side
 * and throw BadResultAccess on the wrong one.
 */
#pragma once
// A small Result<T, E>: a value or an error, never both. GCC 12 has no
// std::expected in C++20 mode, so this carries the few operations we use.

#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace tovi_core {

template <class E>
struct Err {
  E error;
};

// Decay stores a copy rather than a reference: make_err("x") gives an Err<const char*>, which a
// Result<T, std::string> then turns into its own error type.
template <class E>
Err<std::decay_t<E>> make_err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

// Thrown when a Result is unwrapped on the wrong side.
class BadResultAccess : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // The index, not the type, picks the side, so T and E may be the same type.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2&&>>>
  Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT(implicit)

  bool ok() const noexcept { return v_.index() == 0; }
  // Tells success only: a Result<bool, E> holding false still tests true.
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { check(true); return std::get<0>(v_); }
  const T& value() const& { check(true); return std::get<0>(v_); }
  // Moves the content out but leaves the index alone, so ok() stays true afterwards.
  T&& value() && { check(true); return std::get<0>(std::move(v_)); }
  E& error() & { check(false); return std::get<1>(v_); }
  const E& error() const& { check(false); return std::get<1>(v_); }
  E&& error() && { check(false); return std::get<1>(std::move(v_)); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    // Copies the held value; an error is dropped without a trace.
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  template <class F>
  auto map_err(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
    // On success f is never called and the value moves across unchanged.
    if (ok()) return std::get<0>(std::move(v_));
    return Err<std::invoke_result_t<F, E&&>>{f(std::get<1>(std::move(v_)))};
  }

 private:
  void check(bool want_value) const {
    if (ok() != want_value) throw BadResultAccess(want_value ? "Result holds an error" : "Result holds a value");
  }
  std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // Success is the default, so a function can end with `return {};`.
  Result() : v_(std::in_place_index<0>, Unit{}) {}
  template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2&&>>>
  Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT(implicit)

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  void value() const { if (!ok()) throw BadResultAccess("Result holds an error"); }
  E& error() & { check(); return std::get<1>(v_); }
  const E& error() const& { check(); return std::get<1>(v_); }
  E&& error() && { check(); return std::get<1>(std::move(v_)); }

 private:
  void check() const { if (ok()) throw BadResultAccess("Result holds a value"); }
  std::variant<Unit, E> v_;
};

}  // namespace tovi_core
