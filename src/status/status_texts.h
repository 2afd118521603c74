// The status item's fixed texts: the menu's lines and the words beside the icon, in the
// user's language (common/i18n.h).
#pragma once

#include <string_view>

#include "common/i18n.h"

namespace tarsel::status_text {

inline constexpr Text kOpen{N_("Open Tarsel Wallet")};
inline constexpr Text kQuit{N_("Quit Tarsel Wallet")};
inline constexpr Text kLock{N_("Lock")};
inline constexpr Text kLocked{N_("Locked")};
inline constexpr Text kNodeLooking{N_("Node: looking")};
// TRANSLATORS: the node line is "Node: " + where it gets blocks from + " " + its state ("synced"
// or the engine's own word) + ", block " + the height: "Node: peers synced, block 1,234".
inline constexpr Text kNodePrefix{N_("Node: ")};
inline constexpr Text kNodeSynced{N_("synced")};
inline constexpr Text kBlock{N_(", block ")};
// TRANSLATORS: "Balance: " + the amount + " TSL", or "Balance: " + "locked".
inline constexpr Text kBalancePrefix{N_("Balance: ")};
inline constexpr Text kBalanceLocked{N_("locked")};
// The currency's symbol, the same in every language.
inline constexpr std::string_view kCurrency = " TSL";

// Beside the icon; a leading space keeps the text off the icon.
inline constexpr Text kTitleLocked{N_("locked")};
inline constexpr Text kTitleStopping{N_("stopping")};
inline constexpr Text kTitleStopped{N_("stopped")};

// On standard error, once, when the desktop has no tray host.
inline constexpr Text kNoTrayHost{N_("no tray host on this desktop; the status item is not shown")};

}  // namespace tarsel::status_text
