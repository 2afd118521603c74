/*
 * Turns a fingerprint outcome into the reply kind and sentence the page shows, and shapes the
 * reason for the prompt. Errors of the authentication domain map by code. Other errors are worded
 * by their service refusal, or else by their own description. shapeReason counts grapheme clusters
 * with the ICU break rules, and falls back to code points when no break iterator is available.
 */
#include "biometric/fingerprint/auth_error.h"

#include "biometric/base/fingerprint_texts.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace tarsel {

AuthWording describeAuthError(const std::optional<AuthError>& error) {
  namespace text = fingerprint_text;
  // No error at all is worded as the generic failure; evaluateFingerprint reaches this when there
  // was no match and no error.
  if (!error) return {"failed", std::string(text::kFailed)};
  if (error->authDomain) {
    switch (static_cast<AuthCode>(error->code)) {
      case AuthCode::authenticationFailed:
        return {"failed", std::string(text::kNoMatch)};
      case AuthCode::userCancel:
      case AuthCode::systemCancel:
      case AuthCode::appCancel:
        return {"cancelled", std::string(text::kCancelled)};
      case AuthCode::userFallback:
        return {"fallback", std::string(text::kEnterPassword)};
      case AuthCode::passcodeNotSet:
      case AuthCode::biometryNotAvailable:
        return {"unavailable", std::string(text::kNotAvailable)};
      case AuthCode::biometryNotEnrolled:
        return {"not_set_up", std::string(text::kNotSetUp)};
      case AuthCode::biometryLockout:
        return {"locked", std::string(text::kLocked)};
    }
  }
  // An auth-domain code outside the switch falls through to here; its refusal is none, so its
  // description is shown.
  switch (error->refusal) {
    case ServiceRefusal::notAuthorized:
      return {"failed", std::string(text::kNotInActiveSession)};
    case ServiceRefusal::rateLimited:
      return {"failed", std::string(text::kCoolingDown)};
    case ServiceRefusal::none:
      break;
  }
  return {"failed", std::string(text::kFailedBecause) + error->description};
}

std::string shapeReason(std::string_view reason) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(reason.data(), static_cast<int32_t>(reason.size())));
  // Invalid UTF-8 becomes replacement characters rather than an empty text, so only an empty
  // reason returns here.
  if (text.isEmpty()) return std::string(reason);

  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Without the break rules, fall back to code points.
  int32_t firstEnd = text.moveIndex32(0, 1);
  // moveIndex32 stops at the end of the text, so a reason shorter than 80 code points is kept
  // whole.
  int32_t cut = text.moveIndex32(0, kReasonLength);
  if (U_SUCCESS(status) && clusters) {
    clusters->setText(text);
    int32_t boundary = clusters->first();
    // Each next() gives the end of one more cluster: for "Open the vault", the first boundary is
    // 1, so firstEnd is 1 and only "O" is lower-cased.
    for (int count = 0; count < kReasonLength; ++count) {
      boundary = clusters->next();
      // A text of fewer than 80 clusters runs out early, and cut then stays at its last boundary,
      // the text's length.
      if (boundary == icu::BreakIterator::DONE) break;
      if (count == 0) firstEnd = boundary;
      cut = boundary;
    }
  }
  icu::UnicodeString first(text, 0, firstEnd);
  // The root locale lowers case without rules specific to any language.
  first.toLower(icu::Locale::getRoot());
  icu::UnicodeString shaped = first;
  shaped.append(text, firstEnd, cut - firstEnd);
  std::string out;
  shaped.toUTF8String(out);
  return out;
}

}  // namespace tarsel
