// Reading members of JSON objects that came from outside: a missing member or one of
// another type reads as absent, never as an exception.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tarsel {

// The text of object[key], or nothing when `object` is not an object or the member is
// missing or not text.
std::optional<std::string> stringMember(const nlohmann::json& object, std::string_view key);

// The same with "" for absent.
inline std::string stringMemberOrEmpty(const nlohmann::json& object, std::string_view key) {
  return stringMember(object, key).value_or(std::string());
}

// true only for a member that is the JSON value true.
bool isTrueMember(const nlohmann::json& object, std::string_view key);

}  // namespace tarsel
