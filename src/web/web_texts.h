// The window's fixed texts: what the web view says it is, the placeholder's first words,
// the script that tells the page the host is stopping, and the panels' buttons.
#pragma once

#include <string_view>

#include "common/i18n.h"

namespace tarsel::web_text {

inline constexpr std::string_view kUserAgent = "VidudoVurade/0.0.1 (Macintosh)";
inline constexpr Text kStarting{N_("Starting the engine")};
inline constexpr std::string_view kPillStopping = "document.getElementById('pill-text').textContent='stopping'";

// The page's wording does not change the buttons; Escape answers Cancel.
inline constexpr Text kOk{N_("OK")};
inline constexpr Text kConfirmAccept{N_("Quit")};
inline constexpr Text kConfirmCancel{N_("Cancel")};

}  // namespace tarsel::web_text
