// The one object that owns fingerprint work: the engine it talks to, the host token, the
// sealed password file's location, the fixed wording of its prompts, the constants of the
// sealing scheme, and the serial queue on which every biometric flow runs.
#pragma once

#include "biometric/channel/engine_channel.h"
#include "biometric/base/reply.h"
#include "biometric/seal/sealed_file.h"
#include "biometric/base/serial_worker.h"
#include "common/glib_ptr.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarsel {

class Biometric {
 public:
  using Sealed = tarsel::Sealed;
  using Reply = tarsel::Reply;

  // The HKDF salt and the text sealed in place of a password when enrolment has no token.
  // Both, with the product, are part of the sealed file's format.
  static constexpr std::string_view salt = "varuvi-zidurezur-a2";
  static constexpr std::string_view minerMarker = "asypvfc-jvajjgaxp-umqb-y19";
  // The queue's thread; the kernel keeps at most 15 bytes of a thread name.
  static constexpr std::string_view queueName = "tsl.biometric";

  Biometric(std::string product, std::string fallbackTitle, std::string enrolReason);
  Biometric(const Biometric&) = delete;
  Biometric& operator=(const Biometric&) = delete;
  // Waits for the running job (at most one engine request's time-out), drops the rest.
  ~Biometric();

  // Points every later flow at this engine, token and sealed file (empty path: none). Any
  // thread; returns at once. The three values change together, on the queue, between two
  // jobs: a flow sees one configuration from its start to its end. After the change the
  // configured hook runs on the queue (the availability report goes there).
  void configure(std::string_view engineURL, std::string_view hostToken, std::string_view filePath);

  // Runs on the queue after every configure, once the new values are in place.
  using ConfiguredHook = std::function<void(Biometric&)>;
  void setConfiguredHook(ConfiguredHook hook);

  const std::string product;
  const std::string fallbackTitle;
  const std::string enrolReason;

  struct Settings {
    std::string engineURL;
    std::string hostToken;
    std::optional<std::string> file;
  };
  // A consistent copy of what configure last put in place.
  Settings settings() const;

  // product and salt as the sealing functions take them.
  SealParams sealParams() const noexcept;

  // The host quits: from now on no request goes to the engine, and one under way is
  // broken off. Any thread; cannot be undone.
  void stop() noexcept;
  bool stopped() const noexcept;

  SerialWorker& queue() noexcept { return queue_; }
  bool onQueue() const noexcept { return queue_.onWorker(); }

  // One JSON request to the engine (engineURL + path), blocking until the answer or the
  // 15-second idle time-out. Only on the queue and before stop(); otherwise it sends
  // nothing and answers with an error. Never throws.
  Answer callEngine(std::string_view path, std::string_view method,
                    const std::optional<nlohmann::json>& body = std::nullopt);
  // The same with a body already serialised into a secret buffer (see jsonObjectWithSecret).
  Answer callEngine(std::string_view path, std::string_view method, const SecretBytes& jsonBody);
  // The same for an answer whose top-level text member `secretKey` is a secret: it comes
  // back in its own buffer, never in the answer's json.
  SecretAnswer callEngineForSecret(std::string_view path, std::string_view method, const nlohmann::json& body,
                                   std::string_view secretKey);

 private:
  template <class Send>
  auto withChannel(Send&& send);

  mutable std::mutex mutex_;
  Settings settings_;
  ConfiguredHook configured_;
  GObjectPtr<GCancellable> stop_;           // every engine request hangs on it
  std::unique_ptr<EngineChannel> channel_;  // made, used and destroyed on the queue
  SerialWorker queue_;                      // last: its thread stops before the rest goes
};

}  // namespace tarsel
