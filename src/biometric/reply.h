// What the biometric code hands back: the engine's answer to one request, the reply
// objects the page receives, and a two-way result whose failure case is a failure reply.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>
#include <utility>
#include <variant>

namespace tarsel {

// One engine request's outcome. `json` is always an object: the engine's object, an empty
// one, or {"error": text} made here when no answer could be had.
struct Answer {
  bool ok = false;
  nlohmann::json json = nlohmann::json::object();
};

// {"ok": false, "code": code, "message": message}
nlohmann::json failureReply(std::string_view code, std::string_view message);

// Carries one failure reply through steps that either produce a value or fail.
struct Reply {
  nlohmann::json dict;
};

// Either a value or an error (by default a failure reply for the page). Never throws on
// its own; value() and error() on the wrong case are programming errors.
template <class T, class E = Reply>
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
