// The status item on Linux desktops: a StatusNotifierItem with a dbusmenu menu, through
// libayatana-appindicator. Panels without that protocol get the library's old-style icon.
#pragma once

#include <filesystem>
#include <memory>

#include "status/status_item.h"

namespace tarsel {

// Builds the item and its menu from `lines`, which outlive the item; choosing an item runs
// its command. The icon comes from the bundle's theme folder when it has one.
std::unique_ptr<StatusItem> makeTrayItem(const StatusMenuLines& lines, StatusCommands commands,
                                         const std::filesystem::path& bundleRoot);

}  // namespace tarsel
