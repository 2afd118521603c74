// The fingerprint check: whether it can be used, one prompt at a time through the unlock
// service (which runs the fprintd verify and hands over the user's unlock secret on a
// match) and the host's own dialog, and the lockout after repeated failed matches.
#pragma once

#include "biometric/fingerprint/auth_error.h"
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

// One flow's authentication context: the prompt's titles, and once a prompt has passed,
// what the device key is bound to: the unlock secret the service handed over for the
// match, and the enrolled-finger set of the user at that moment.
class AuthContext {
 public:
  AuthContext(std::string fallbackTitle, std::string cancelTitle)
      : fallbackTitle_(std::move(fallbackTitle)), cancelTitle_(std::move(cancelTitle)) {}
  AuthContext(AuthContext&&) noexcept = default;
  AuthContext& operator=(AuthContext&&) noexcept = default;

  const std::string& fallbackTitle() const noexcept { return fallbackTitle_; }
  const std::string& cancelTitle() const noexcept { return cancelTitle_; }
  bool evaluated() const noexcept { return fingers_.has_value(); }
  // Sorted finger names; empty before a passed prompt.
  const std::vector<std::string>& fingers() const noexcept { return fingers_ ? *fingers_ : kNone; }
  // The unlock secret of the match; empty before a passed prompt.
  const SecretBytes& unlockSecret() const noexcept { return secret_; }

 private:
  friend class FingerprintAuth;
  inline static const std::vector<std::string> kNone{};
  std::string fallbackTitle_;
  std::string cancelTitle_;
  std::optional<std::vector<std::string>> fingers_;
  SecretBytes secret_;
};

class FingerprintAuth {
 public:
  // Failed matches in a row, across prompts, that lock the check.
  static constexpr int kLockoutFailures = 5;
  // No-matches within one prompt that fail it.
  static constexpr int kPromptNoMatches = 3;

  struct Options {
    std::string product;  // the prompt's heading and the subject of its sentence
    // None when the device-key store can be used; else what is missing and how to mend it.
    std::function<std::optional<std::string>()> keyStoreCheck;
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
  // enrolled finger (not enrolled), no unlock service, the key store, the lockout. Blocking; any thread but
  // the main one while a prompt may be up.
  std::optional<AuthError> canEvaluate();
  Availability fingerprintAvailability();

  // One prompt with the reason (shaped for display). None when the user passed; the
  // context then holds the finger set. Otherwise the failure reply. Blocks the calling
  // thread until the outcome; never call it on the main thread, which runs the dialog.
  std::optional<nlohmann::json> evaluateFingerprint(AuthContext& context, std::string_view reason);
  // The same, with the outcome as an error (none: passed).
  std::optional<AuthError> evaluate(AuthContext& context, std::string_view reason);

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
