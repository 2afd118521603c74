// Outcomes of the fingerprint check in the codes of the local-authentication domain, and
// the fixed English wording every outcome is turned into.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarsel {

enum class AuthCode : int {
  authenticationFailed = -1,
  userCancel = -2,
  userFallback = -3,
  systemCancel = -4,
  passcodeNotSet = -5,
  biometryNotAvailable = -6,
  biometryNotEnrolled = -7,
  biometryLockout = -8,
  appCancel = -9,
};

// The unlock service's refusals that have a sentence of their own; its other errors are
// shown with their description.
enum class ServiceRefusal { none, notAuthorized, rateLimited };

struct AuthError {
  // False: an error of another domain (fprintd, the bus, the key store); only its
  // description is used then.
  bool authDomain = true;
  int code = 0;
  std::string description;
  // The fingerprint daemon runs but has no reader: not available, and the availability
  // check says so in those words.
  bool noReader = false;
  // Set on errors of another domain only.
  ServiceRefusal refusal = ServiceRefusal::none;

  static AuthError of(AuthCode code, std::string description = {}) {
    return AuthError{true, static_cast<int>(code), std::move(description)};
  }
  static AuthError other(std::string description) { return AuthError{false, 0, std::move(description)}; }
  static AuthError refused(ServiceRefusal refusal, std::string description) {
    return AuthError{false, 0, std::move(description), false, refusal};
  }
  bool is(AuthCode c) const noexcept { return authDomain && code == static_cast<int>(c); }
};

// kind: the `code` of a failure reply ("failed", "cancelled", "fallback", "unavailable",
// "not_set_up", "locked": wire names the engine's page knows); message: the sentence the
// page shows (fingerprint_texts.h).
struct AuthWording {
  std::string kind;
  std::string message;
};

AuthWording describeAuthError(const std::optional<AuthError>& error);

// The reason as the prompt shows it: its first 80 user-perceived characters (grapheme
// clusters, not bytes or code points), the first of them lower-cased, the rest unchanged.
std::string shapeReason(std::string_view reason);

// The 80 of shapeReason.
inline constexpr int kReasonLength = 80;

}  // namespace tarsel
