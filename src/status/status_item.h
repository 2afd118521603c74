// The tray item: an icon, a short title beside it and the status menu.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "status/status_menu.h"

namespace tarsel {

// What the item tells its owner. The menu's lines run application actions by themselves.
struct StatusItemEvents {
  // The user is about to look at the menu: a fresh state is welcome.
  std::function<void()> lookedAt;
  // The panel handed over an activation token for the window that a click opens next.
  std::function<void(std::string token)> activationToken;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // The text beside the icon (" stopped", " locked", …); panels without a label show it
  // in the tooltip.
  virtual void setTitle(std::string_view title) = 0;
  // The menu's lines for `view`.
  virtual void show(const StatusView& view) = 0;
};

}  // namespace tarsel
