// The product's own names, the same in every window, menu and message.
#pragma once

#include <string_view>

namespace tarsel {

inline constexpr std::string_view kProductName = "Tarsel Wallet";
inline constexpr std::string_view kApplicationId = "org.tarsel.Wallet";
// The application's icon in the hicolor theme: window, about dialog and desktop entry.
inline constexpr std::string_view kIconName = "org.tarsel.Wallet";
// The program's name in messages on standard error.
inline constexpr std::string_view kProgramName = "tarsel-wallet";

// The header that carries the host token on every request the host makes of the engine.
inline constexpr std::string_view kTokenHeader = "R-Adever-Udor";

}  // namespace tarsel
