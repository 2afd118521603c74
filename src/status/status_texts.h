// The status item's fixed texts: the menu's lines and the words beside the icon.
#pragma once

#include <string_view>

namespace tarsel::status_text {

inline constexpr std::string_view kOpen = "Open Tarsel Wallet";
inline constexpr std::string_view kQuit = "Quit Tarsel Wallet";
inline constexpr std::string_view kLock = "Lock";
inline constexpr std::string_view kLocked = "Locked";
inline constexpr std::string_view kNodeLooking = "Node: looking";
inline constexpr std::string_view kNodePrefix = "Node: ";
inline constexpr std::string_view kNodeSynced = "synced";
inline constexpr std::string_view kBlock = ", block ";
inline constexpr std::string_view kBalancePrefix = "Balance: ";
inline constexpr std::string_view kBalanceLocked = "locked";
inline constexpr std::string_view kCurrency = " TSL";

// Beside the icon; a leading space keeps the text off the icon.
inline constexpr std::string_view kTitleLocked = "locked";
inline constexpr std::string_view kTitleStopping = "stopping";
inline constexpr std::string_view kTitleStopped = "stopped";

}  // namespace tarsel::status_text
