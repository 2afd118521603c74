// The engine's answers to the biometric channel, as JSON text. One top-level text member
// (the password of an enrolment) can be taken straight into a secret buffer: it never
// sits in a std::string, and every buffer the JSON reader fills on the way is wiped when
// it is freed.
#pragma once

#include "biometric/base/secret.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tarsel {

struct ParsedAnswer {
  // The top-level object without the secret member; empty when the text is no JSON object.
  nlohmann::json object = nlohmann::json::object();
  // The member named by secretKey when its value is text (duplicate keys: the last one).
  std::optional<SecretBytes> secret;
};

// Strict JSON (no comments, nothing after the value). An empty secretKey takes nothing.
ParsedAnswer parseEngineAnswer(std::span<const std::uint8_t> text, std::string_view secretKey = {});

}  // namespace tarsel
