/*
 * Reads members of parsed JSON through one lookup that yields null for non-objects and missing
 * keys, so each typed reader only has to check the member's type.
 */
#include "common/json.h"

namespace tarsel {

namespace {

const nlohmann::json* find(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() ? &*it : nullptr;
}

}  // namespace

std::optional<std::string> stringMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = find(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool isTrueMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = find(object, key);
  // A member holding 1 or "true" still reads as false.
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace tarsel
