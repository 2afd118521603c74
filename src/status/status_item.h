// The tray item: an icon, a short title beside it and the status menu.
#pragma once

#include <string_view>

namespace tarsel {

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // The text beside the icon (" stopped", " locked", …).
  virtual void setTitle(std::string_view title) = 0;
  // The menu lines changed: show their titles and enabled states again.
  virtual void refresh() = 0;
};

}  // namespace tarsel
