// The tray item: an icon, a short title and the status menu.
#pragma once

namespace tarsel {

class StatusItem {
 public:
  virtual ~StatusItem() = default;
};

}  // namespace tarsel
