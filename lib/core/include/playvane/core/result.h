// A value or an error, returned across every module edge instead of an exception.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace playvane {

// Wraps an error so that a Result can be built from it without ambiguity:
//   return fail(ContentError::decompress("..."));
template <class E>
struct Failure {
  // Held by value; a Result converts it into its own error type E, so any Failure whose error E
  // can be built from will do.
  E error;
};

// The decay makes an lvalue argument stored as a copy rather than a reference, while a temporary
// is moved in.
template <class E>
Failure<std::decay_t<E>> fail(E&& e) {
  return Failure<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  // Implicit, so a function returning Result<T, E> may simply return a T; the value sits at
  // variant index 0.
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Errors enter only through Failure, which keeps the two sides apart even when T and E are the
  // same type.
  template <class U>
  Result(Failure<U>&& f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}
  template <class U>
  Result(const Failure<U>& f) : v_(std::in_place_index<1>, E(f.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The assert checks the side in debug builds; without it, std::get on the wrong side throws
  // std::bad_variant_access.
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  // Moves the value out, leaving this Result holding a moved-from T.
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

 private:
  std::variant<T, E> v_;
};

// Success carries nothing; a default-constructed Result<void, E> is success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // An empty optional means success.
  Result() = default;
  template <class U>
  Result(Failure<U>&& f) : e_(E(std::move(f.error))) {}
  template <class U>
  Result(const Failure<U>& f) : e_(E(f.error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  E& error() & { assert(!ok()); return *e_; }
  const E& error() const& { assert(!ok()); return *e_; }
  E&& error() && { assert(!ok()); return std::move(*e_); }

 private:
  std::optional<E> e_;
};

template <class E>
using Status = Result<void, E>;

}  // namespace playvane
