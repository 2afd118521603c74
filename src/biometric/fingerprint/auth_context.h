// The fingerprint check: whether it can be used, one prompt at a time through the unlock
// service (which runs the fprintd verify and, on a match, the work with the device key that
// the prompt asked for) and the host's own dialog, and the lockout after repeated failed
// matches.
#pragma once

#include "biometric/fingerprint/auth_error.h"
#include "biometric/seal/crypto.h"
#include "biometric/base/fingerprint_texts.h"
#include "biometric/fingerprint/prompt.h"
#include "biometric/base/secret.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel {

struct PromptCell;

struct Availability {
  bool available = false;
  std::string message;  // empty when available
};

// What the unlock service does with the device key once the finger matched: nothing (a
// plain match), make a new key, or the key agreement of one sealed file.
struct KeyRequest {
  enum class Kind { none, create, open };
  Kind kind = Kind::none;
  crypto::Bytes blob;        // open: the sealed file's key blob
  crypto::RawPoint point{};  // open: the sealed file's ephemeral public point

  static KeyRequest create() { return KeyRequest{Kind::create, {}, {}}; }
  static KeyRequest open(crypto::Bytes blob, const crypto::RawPoint& point) {
    return KeyRequest{Kind::open, std::move(blob), point};
  }
};

// Why the service did no key work: after a match, the key refused (the fingers changed)
// or did not load; before one, the service has no TPM.
struct KeyFailure {
  enum class Kind { refused, notUsable, noTpm };
  Kind kind = Kind::refused;
  std::string description;
};

// One flow's authentication context: the prompt's titles, and once a prompt has passed,
// what the service's key work gave.
class AuthContext {
 public:
  AuthContext(std::string fallbackTitle, std::string cancelTitle)
      : fallbackTitle_(std::move(fallbackTitle)), cancelTitle_(std::move(cancelTitle)) {}
  AuthContext(AuthContext&&) noexcept = default;
  AuthContext& operator=(AuthContext&&) noexcept = default;

  const std::string& fallbackTitle() const noexcept { return fallbackTitle_; }
  const std::string& cancelTitle() const noexcept { return cancelTitle_; }
  // The finger matched (the key work may still have failed: keyFailure()).
  bool evaluated() const noexcept { return matched_; }
  const std::optional<KeyFailure>& keyFailure() const noexcept { return keyFailure_; }
  // A create request's new key: its blob and public point.
  const crypto::Bytes& newKeyBlob() const noexcept { return newKeyBlob_; }
  const crypto::RawPoint& newKeyPoint() const noexcept { return newKeyPoint_; }
  // An open request's shared X coordinate, moved out: the caller wipes it once used.
  SecretBytes takeShared() noexcept { return std::move(shared_); }

 private:
  friend class FingerprintAuth;
  std::string fallbackTitle_;
  std::string cancelTitle_;
  bool matched_ = false;
  std::optional<KeyFailure> keyFailure_;
  crypto::Bytes newKeyBlob_;
  crypto::RawPoint newKeyPoint_{};
  SecretBytes shared_;
};

class FingerprintAuth {
 public:
  // Failed matches in a row, across prompts, that lock the check.
  static constexpr int kLockoutFailures = 5;
  // No-matches within one prompt that fail it.
  static constexpr int kPromptNoMatches = 3;

  struct Options {
    std::string product;  // the prompt's heading and the subject of its sentence
    PromptPresenter presenter;
    std::string user;        // empty: the user running the host
    std::string busAddress;  // empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS honoured)
  };

  explicit FingerprintAuth(Options options);
  FingerprintAuth(const FingerprintAuth&) = delete;
  FingerprintAuth& operator=(const FingerprintAuth&) = delete;
  ~FingerprintAuth();

  AuthContext makeAuthContext(std::string_view fallbackTitle) const {
    return AuthContext(std::string(fallbackTitle), std::string(fingerprint_text::kCancelTitle));
  }

  // Why the check cannot be used now, or none: no daemon or no device (not available), no
  // enrolled finger (not enrolled), no unlock service, the lockout. Blocking; any thread
  // but the main one while a prompt may be up.
  std::optional<AuthError> canEvaluate();
  Availability fingerprintAvailability();

  // One prompt with the reason (shaped for display), and on a match the key work of
  // `request`. None when the user passed; the context then holds what the work gave, or
  // why it failed. Otherwise the failure reply. Blocks the calling thread until the
  // outcome; never call it on the main thread, which runs the dialog.
  std::optional<nlohmann::json> evaluateFingerprint(AuthContext& context, std::string_view reason,
                                                    const KeyRequest& request = {});
  // The same, with the outcome as an error (none: passed).
  std::optional<AuthError> evaluate(AuthContext& context, std::string_view reason, const KeyRequest& request = {});

  // The wallet was seen unlocked by other means: the lockout ends.
  void noteWalletUnlocked();
  void resetLockout() { noteWalletUnlocked(); }
  bool lockedOut() const;

  // The host is quitting: a prompt that is up ends as app cancel, and later ones end so at
  // once. Main thread.
  void cancelAll();
  // cancelAll, and the prompt that is up no longer reaches this object, which may then
  // end on another thread. Main thread.
  void releaseSessions();

  struct Session;  // one prompt, on the main thread

 private:
  friend struct Session;
  // Counts one failed match; true when that makes the lockout.
  bool noteFailedMatch();
  void noteMatch();
  // No-matches the next prompt may run to: the per-prompt limit, or fewer when the
  // lockout comes sooner.
  unsigned triesBeforeLockout() const;

  Options options_;
  mutable std::mutex mutex_;
  int failuresInRow_ = 0;
  bool locked_ = false;
  bool quitting_ = false;
  std::shared_ptr<Session> active_;  // main thread only
  std::vector<std::weak_ptr<PromptCell>> waiting_;  // workers waiting for an outcome
};

}  // namespace tarsel
