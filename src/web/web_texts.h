// The window's fixed texts: what the web view says it is, the placeholder's first words,
// the script that tells the page the host is stopping, and the panels' buttons.
#pragma once

#include <string_view>

namespace tarsel::web_text {

inline constexpr std::string_view kUserAgent = "VidudoVurade/0.0.1 (Macintosh)";
inline constexpr std::string_view kStarting = "Starting the engine";
inline constexpr std::string_view kPillStopping = "document.getElementById('pill-text').textContent='stopping'";

// The page's wording does not change the buttons; Escape answers Cancel.
inline constexpr const char* kOk = "OK";
inline constexpr const char* kConfirmAccept = "Quit";
inline constexpr const char* kConfirmCancel = "Cancel";

}  // namespace tarsel::web_text
