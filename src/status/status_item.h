// The tray item: an icon, a short title beside it and the status menu.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "status/status_menu.h"
#include "status/status_texts.h"

namespace tarsel {

// The lines of the status menu the tray item shows, owned by the status controller.
struct StatusMenuLines {
  MenuLine open{std::string(status_text::kOpen), true};
  MenuLine lock{std::string(status_text::kLock), true};
  MenuLine node{std::string(status_text::kNodeLooking), false};
  MenuLine balance{std::string(status_text::kBalancePrefix) + std::string(status_text::kBalanceLocked), false};
};

// What the menu's items do when chosen.
struct StatusCommands {
  std::function<void()> open;
  std::function<void()> lock;
  std::function<void()> quit;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // The text beside the icon (" stopped", " locked", …).
  virtual void setTitle(std::string_view title) = 0;
  // The menu lines changed: show their titles and enabled states again.
  virtual void refresh() = 0;
};

}  // namespace tarsel
