// The status menu's lines as plain state; the tray adapter mirrors them on screen.
#pragma once

#include <string>

namespace tarsel {

struct MenuLine {
  std::string title;
  bool enabled = true;
};

}  // namespace tarsel
