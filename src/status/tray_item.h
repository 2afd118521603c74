// The status item on Linux desktops: a StatusNotifierItem with a dbusmenu menu, through
// libayatana-appindicator. Panels without that protocol get the library's old-style icon.
#pragma once

#include <memory>

#include "status/status_item.h"

namespace tarsel {

class App;

// Builds the item and its menu from the controller's menu lines; clicks call back into
// `app`, which outlives the item.
std::unique_ptr<StatusItem> makeTrayItem(App& app);

}  // namespace tarsel
