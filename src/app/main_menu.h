// The main menu: the menubar model from the host's resources, installed on the
// application, with the application's own commands.
#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace tarsel {

struct MainMenuCommands {
  std::function<void()> about;
  std::function<void()> hide;
  std::function<void()> quit;
};

// The window's commands (win.*) are the main window's; the menu only names them. The
// commands must outlive the application's actions.
void installMainMenu(GtkApplication* application, const MainMenuCommands& commands);

}  // namespace tarsel
