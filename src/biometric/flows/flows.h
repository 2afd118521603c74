// What the page can ask of the fingerprint unlock: its status, turning it on (enrol),
// unlocking the wallet with it, and confirming an engine challenge. Each flow runs as one
// job on the Biometric queue and ends in one reply object; none of them throws.
#pragma once

#include "biometric/fingerprint/auth_context.h"
#include "biometric/flows/biometric.h"
#include "biometric/base/secret.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarsel {

class BiometricFlows {
 public:
  struct Options {
    PromptPresenter presenter;
    std::string busAddress;  // empty: the system bus
    std::string user;        // empty: the user running the host
    // Called with the secret buffer just before it is released, on every path once it
    // exists (for tests that check it was wiped).
    std::function<void(const SecretBytes&)> secretReleased;
  };

  // Sends the availability report after every configure of `bio` from now on.
  BiometricFlows(Biometric& bio, Options options);
  BiometricFlows(const BiometricFlows&) = delete;
  BiometricFlows& operator=(const BiometricFlows&) = delete;
  // Ends a prompt that is up (app cancel) and, off the queue, waits for the queue's jobs
  // posted so far (see endOnQueue for an end that does not wait).
  ~BiometricFlows();

  // Ends the flows and `bio` without waiting for them: quit() first, then both are
  // destroyed on the queue's thread once its running job is over; jobs still waiting are
  // dropped. Main thread. Returns the queue's thread, to be joined before the process exits
  // (see SerialWorker::finishWith).
  [[nodiscard]] static std::jthread endOnQueue(std::unique_ptr<BiometricFlows> flows, std::unique_ptr<Biometric> bio);

  // --- on the Biometric queue ---
  // {"ok": true, "available", "kind": kFingerprintKind, "message", "enrolled"}
  nlohmann::json status();
  nlohmann::json enrol(const std::optional<std::string>& token);
  nlohmann::json unlock();
  nlohmann::json confirmChallenge(std::string_view nonce);
  Availability fingerprintAvailability() { return auth_.fingerprintAvailability(); }
  // POST api/biometric/status with the pair; the answer is ignored.
  void reportStatus(const Availability& availability);

  // --- main thread ---
  // The state poll saw the wallet unlocked: a fingerprint lockout ends.
  void noteWalletUnlocked() { auth_.noteWalletUnlocked(); }
  // The host quits: a prompt that is up ends as cancelled, later ones at once, and nothing
  // more goes to the engine (a request under way is broken off, a flow's report is not sent).
  void quit();

  FingerprintAuth& auth() noexcept { return auth_; }

 private:
  nlohmann::json engineFailure(const Answer& answer, std::string_view fallback) const;

  // After a passed prompt with an open request: the shared secret, or the reply for the
  // key's refusal.
  static Result<SecretBytes> sharedAfter(AuthContext& context);

  Biometric& bio_;
  std::function<void(const SecretBytes&)> secretReleased_;
  FingerprintAuth auth_;
};

}  // namespace tarsel
