// Synchronous JSON requests to the engine's loopback address, with the per-run host token.
// Used only on the biometric worker: a session of its own, bound to a main context of its
// own, so nothing here touches the host's main loop.
#pragma once

#include "biometric/base/reply.h"
#include "biometric/base/secret.h"
#include "common/product.h"

#include <gio/gio.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace tarsel {

// An answer that may carry a secret member, taken aside from `answer.json`.
struct SecretAnswer {
  Answer answer;
  std::optional<SecretBytes> secret;
};

// True only for "http://127.0.0.1:<port>/" (port 1 to 65535 in plain decimal digits): the
// one kind of address the engine announces, and the only one this channel talks to.
bool isEngineBase(std::string_view url);

class EngineChannel {
 public:
  // Make, use and destroy it on one thread. `owner`: once it is cancelled (from any thread)
  // no request is sent and the one under way is broken off; none: requests end only by
  // themselves. `timeout`: how long the connection may stay idle (connecting, or waiting
  // for bytes) before the request fails; `deadline`: how long one whole request may take,
  // however the bytes trickle in.
  explicit EngineChannel(GCancellable* owner = nullptr, std::chrono::seconds timeout = std::chrono::seconds(15),
                         std::chrono::milliseconds deadline = std::chrono::seconds(15));
  EngineChannel(const EngineChannel&) = delete;
  EngineChannel& operator=(const EngineChannel&) = delete;
  ~EngineChannel();

  // engineURL followed directly by path is the address; an engineURL that is not the
  // engine's loopback base (empty, another host, no port, another path), or text that is
  // no URL, is answered "no engine URL" with nothing sent. With a body the request carries
  // it as compact JSON and Content-Type application/json. An answer body over 64 KiB, or
  // one not complete by the deadline, is an error answer. Never throws.
  Answer request(std::string_view engineURL, std::string_view hostToken, std::string_view path,
                 std::string_view method, const std::optional<nlohmann::json>& body);
  // The same with a body already serialised (for bodies that hold a secret: no copy of it
  // is left outside the caller's buffer).
  Answer request(std::string_view engineURL, std::string_view hostToken, std::string_view path,
                 std::string_view method, std::span<const std::uint8_t> jsonBody);
  // For an answer that carries a secret: its top-level text member `secretKey` goes
  // straight into a secret buffer and is left out of the answer's json; the received bytes
  // are wiped.
  SecretAnswer requestSecret(std::string_view engineURL, std::string_view hostToken, std::string_view path,
                             std::string_view method, const std::optional<nlohmann::json>& body,
                             std::string_view secretKey);

 private:
  struct State;
  bool quitting() const noexcept;
  SecretAnswer send(std::string_view engineURL, std::string_view hostToken, std::string_view path,
                    std::string_view method, std::optional<std::span<const std::uint8_t>> jsonBody,
                    std::string_view secretKey);
  std::unique_ptr<State> state_;
};

// {"<key>":"<value as a JSON string>"} written straight into a secret buffer. The value
// must be UTF-8 (it is not checked here).
SecretBytes jsonObjectWithSecret(std::string_view key, std::string_view value);

// Overwrites every string inside the value (e.g. an answer that carried a password).
void wipeJsonStrings(nlohmann::json& value) noexcept;

}  // namespace tarsel
