// The engine's answers to the biometric channel: any bytes through the reader that takes the
// secret member aside. What it keeps must be what a plain JSON parse gives, less that member.
#include <cstddef>
#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "biometric/channel/engine_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = tarsel::parseEngineAnswer(std::span(data, size), "secret");
  auto plain = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (!plain.is_object()) {
    if (!parsed.object.empty() || parsed.secret) __builtin_trap();
    return 0;
  }
  const auto secret = plain.find("secret");
  if (secret != plain.end() && secret->is_string()) {
    if (!parsed.secret || parsed.secret->view() != secret->get_ref<const std::string&>()) __builtin_trap();
    plain.erase(secret);
  } else if (parsed.secret) {
    __builtin_trap();
  }
  if (parsed.object != plain) __builtin_trap();
  return 0;
}
