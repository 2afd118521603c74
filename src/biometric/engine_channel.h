// Synchronous JSON requests to the engine's loopback address, with the per-run host token.
// Used only on the biometric worker: a session of its own, bound to a main context of its
// own, so nothing here touches the host's main loop.
#pragma once

#include "biometric/reply.h"
#include "biometric/secret.h"
#include "common/product.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace tarsel {

class EngineChannel {
 public:
  // Make, use and destroy it on one thread. `timeout`: how long the connection may stay
  // idle (connecting, or waiting for bytes) before the request fails.
  explicit EngineChannel(std::chrono::seconds timeout = std::chrono::seconds(15));
  EngineChannel(const EngineChannel&) = delete;
  EngineChannel& operator=(const EngineChannel&) = delete;
  ~EngineChannel();

  // engineURL followed directly by path is the address; an empty engineURL, or text that
  // is no URL, is answered "no engine URL" with nothing sent. With a body the request
  // carries it as compact JSON and Content-Type application/json. Never throws.
  Answer request(std::string_view engineURL, std::string_view hostToken, std::string_view path,
                 std::string_view method, const std::optional<nlohmann::json>& body);
  // The same with a body already serialised (for bodies that hold a secret: no copy of it
  // is left outside the caller's buffer).
  Answer request(std::string_view engineURL, std::string_view hostToken, std::string_view path,
                 std::string_view method, std::span<const std::uint8_t> jsonBody);

 private:
  struct State;
  Answer send(std::string_view engineURL, std::string_view hostToken, std::string_view path, std::string_view method,
              std::optional<std::span<const std::uint8_t>> jsonBody);
  std::unique_ptr<State> state_;
};

// {"<key>":"<value as a JSON string>"} written straight into a secret buffer. The value
// must be UTF-8 (it is not checked here).
SecretBytes jsonObjectWithSecret(std::string_view key, std::string_view value);

// Overwrites every string inside the value (e.g. an answer that carried a password).
void wipeJsonStrings(nlohmann::json& value) noexcept;

}  // namespace tarsel
