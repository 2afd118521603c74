// The fingerprint unlock's fixed texts: what its prompt shows and the messages of its
// replies, which the engine's page shows to the user as they stand; English here, read in
// the user's language (common/i18n.h). They speak of this computer's fingerprint reader and
// advice a user here can follow. The reply codes beside them are wire names and stay where
// the replies are made.
#pragma once

#include <string_view>

#include "common/i18n.h"

namespace tarsel::fingerprint_text {

// The prompt.
inline constexpr Text kFallbackTitle{N_("Use password")};
inline constexpr Text kCancelTitle{N_("Cancel")};
// TRANSLATORS: the reasons follow " is trying to " with their first letter in lower case.
inline constexpr Text kEnrolReason{N_("Turn on fingerprint unlock for your wallet")};
inline constexpr Text kUnlockReason{N_("Unlock your wallet")};
// TRANSLATORS: the prompt's sentence is the product's name + " is trying to " + the reason with
// its first letter in lower case: "Tarsel Wallet is trying to unlock your wallet".
inline constexpr Text kIsTryingTo{N_(" is trying to ")};
// The status line until the reader has something to say.
inline constexpr Text kTouchReader{N_("Touch the fingerprint reader")};
inline constexpr Text kTryAgain{N_("Try again")};
// The reader's hints after a scan it could not use.
inline constexpr Text kScanAgain{N_("Scan your finger again")};
inline constexpr Text kSwipeTooShort{N_("Swipe too short: try again")};
inline constexpr Text kNotCentred{N_("Centre your finger on the reader")};
inline constexpr Text kLiftAndRetry{N_("Lift your finger and try again")};
// The icon beside the texts, from the desktop's icon theme.
inline constexpr const char* kIconName = "auth-fingerprint-symbolic";

// The check's outcomes.
inline constexpr Text kNoMatch{N_("The fingerprint did not match.")};
inline constexpr Text kCancelled{N_("The fingerprint check was cancelled.")};
inline constexpr Text kEnterPassword{N_("Enter your password.")};
inline constexpr Text kNotAvailable{N_("Fingerprint unlock is not available on this computer.")};
inline constexpr Text kNoReader{N_("This computer has no fingerprint reader.")};
inline constexpr Text kNotSetUp{
    N_("No fingerprint is enrolled for you on this computer. Add one in your desktop's user settings or with "
       "fprintd-enroll.")};
inline constexpr Text kLocked{
    N_("Fingerprint unlock is locked after too many tries. Use the password; fingerprint unlock comes back "
       "once the wallet is opened with it.")};
// The unlock service's refusals before it touches the reader: polkit said no (not the active
// session at this computer: remote, or behind a switched user), or this user's cool-down
// after verifications left without a finger.
inline constexpr Text kNotInActiveSession{
    N_("Fingerprint unlock works only in the active session at this computer. Use the password.")};
inline constexpr Text kCoolingDown{
    N_("Fingerprint unlock is paused because the reader was left untouched several times in a row. Try again in a "
       "minute or use the password.")};
inline constexpr Text kFailed{N_("The fingerprint check did not succeed.")};
// TRANSLATORS: + the description of the fault (English, from the component that failed).
inline constexpr Text kFailedBecause{N_("The fingerprint check did not succeed: ")};

// The sealed file.
inline constexpr Text kNotTurnedOn{N_("Fingerprint unlock is not turned on for this wallet.")};
inline constexpr Text kSealedFileUnreadable{
    N_("The sealed file is missing or unreadable. Turn fingerprint unlock on again in Settings.")};
inline constexpr Text kFingersChanged{
    N_("Fingerprint unlock no longer opens this: a fingerprint was added or removed since it was turned on. "
       "Use the password, then turn fingerprint unlock on again in Settings.")};
// TRANSLATORS: this + the TPM's own description of the fault + the next text.
inline constexpr Text kKeyNotUsable{N_("Fingerprint unlock no longer opens this: the sealed key is not usable (")};
inline constexpr Text kKeyNotUsableEnd{N_("). Use the password, then turn fingerprint unlock on again in Settings.")};
// TRANSLATORS: + the TPM's description of the fault: its key could not be made or used, or
// the file not written.
inline constexpr Text kKeyStoreRefused{N_("The TPM refused: ")};
inline constexpr Text kSealedPasswordUndecodable{N_("The sealed password did not decode.")};

// The engine's part.
inline constexpr Text kNoSealedFileNamed{N_("The engine has not named the sealed file yet.")};
inline constexpr Text kNoChallenge{N_("No challenge.")};
// A request the host dropped unanswered (it was quitting, or a fault on the way).
inline constexpr Text kRequestNotCompleted{N_("The request could not be completed. Try again.")};

}  // namespace tarsel::fingerprint_text
