// The fingerprint unlock's fixed English texts: what its prompt shows and the messages of
// its replies, which the engine's page shows to the user as they stand. They speak of this
// computer's fingerprint reader and advice a user here can follow. The reply codes beside
// them are wire names and stay where the replies are made.
#pragma once

#include <string_view>

namespace tarsel::fingerprint_text {

// The prompt.
inline constexpr std::string_view kFallbackTitle = "Use password";
inline constexpr std::string_view kCancelTitle = "Cancel";
inline constexpr std::string_view kEnrolReason = "Turn on fingerprint unlock for your wallet";
inline constexpr std::string_view kUnlockReason = "Unlock your wallet";
// product + kIsTryingTo + the shaped reason
inline constexpr std::string_view kIsTryingTo = " is trying to ";
// The status line until the reader has something to say.
inline constexpr std::string_view kTouchReader = "Touch the fingerprint reader";
inline constexpr std::string_view kTryAgain = "Try again";
// The icon beside the texts, from the desktop's icon theme.
inline constexpr const char* kIconName = "auth-fingerprint-symbolic";

// The check's outcomes.
inline constexpr std::string_view kNoMatch = "The fingerprint did not match.";
inline constexpr std::string_view kCancelled = "The fingerprint check was cancelled.";
inline constexpr std::string_view kEnterPassword = "Enter your password.";
inline constexpr std::string_view kNotAvailable = "Fingerprint unlock is not available on this computer.";
inline constexpr std::string_view kNoReader = "This computer has no fingerprint reader.";
inline constexpr std::string_view kNotSetUp =
    "No fingerprint is enrolled for you on this computer. Add one in your desktop's user settings or with "
    "fprintd-enroll.";
inline constexpr std::string_view kLocked =
    "Fingerprint unlock is locked after too many tries. Use the password; fingerprint unlock comes back once the "
    "wallet is opened with it.";
inline constexpr std::string_view kFailed = "The fingerprint check did not succeed.";
// + the error's description
inline constexpr std::string_view kFailedBecause = "The fingerprint check did not succeed: ";

// The sealed file.
inline constexpr std::string_view kNotTurnedOn = "Fingerprint unlock is not turned on for this wallet.";
inline constexpr std::string_view kSealedFileUnreadable =
    "The sealed file is missing or unreadable. Turn fingerprint unlock on again in Settings.";
inline constexpr std::string_view kFingersChanged =
    "Fingerprint unlock no longer opens this: a fingerprint was added or removed since it was turned on. Use the "
    "password, then turn fingerprint unlock on again in Settings.";
// kKeyNotUsable + the error's description + kKeyNotUsableEnd
inline constexpr std::string_view kKeyNotUsable = "Fingerprint unlock no longer opens this: the sealed key is not usable (";
inline constexpr std::string_view kKeyNotUsableEnd =
    "). Use the password, then turn fingerprint unlock on again in Settings.";
// + the error's description: the TPM key could not be made or used, or the file not written.
inline constexpr std::string_view kKeyStoreRefused = "The TPM refused: ";

}  // namespace tarsel::fingerprint_text
