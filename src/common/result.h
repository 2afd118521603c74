// Either a value or an error, for steps that may fail without throwing.
#pragma once

#include <utility>
#include <variant>

namespace tarsel {

// value() and error() on the wrong case are programming errors. A subsystem may give E a
// default of its own in a later declaration.
template <class T, class E>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}   // NOLINT: implicit by design
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}   // NOLINT: implicit by design

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

// A step that produces nothing but may fail.
struct Done {};

}  // namespace tarsel
