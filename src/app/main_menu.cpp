/*
 * Registers the about, hide and quit actions on the application, each forwarding to the matching
 * std::function in the caller's MainMenuCommands, then sets a menubar built from a UI file in the
 * program's resources.
 */
#include "app/main_menu.h"

#include "common/glib_ptr.h"

namespace tarsel {

namespace {

constexpr const char* kMenubarResource = "/org/tarsel/Wallet/menubar.ui";

const MainMenuCommands& commandsOf(gpointer data) { return *static_cast<const MainMenuCommands*>(data); }

// An empty function is skipped, so an action activated while its command is unset does nothing.
void run(const std::function<void()>& command) {
  if (command) command();
}

}  // namespace

void installMainMenu(GtkApplication* application, const MainMenuCommands& commands) {
  const GActionEntry entries[] = {
      {"about", [](GSimpleAction*, GVariant*, gpointer data) { run(commandsOf(data).about); }, nullptr, nullptr,
       nullptr, {}},
      {"hide", [](GSimpleAction*, GVariant*, gpointer data) { run(commandsOf(data).hide); }, nullptr, nullptr,
       nullptr, {}},
      {"quit", [](GSimpleAction*, GVariant*, gpointer data) { run(commandsOf(data).quit); }, nullptr, nullptr,
       nullptr, {}},
  };
  // The commands are handed over as user data by address, so each activation reads the caller's
  // object as it is then; the const_cast is only there because GLib's user data pointer is
  // non-const.
  g_action_map_add_action_entries(G_ACTION_MAP(application), entries, G_N_ELEMENTS(entries),
                                  const_cast<MainMenuCommands*>(&commands));
  // The application takes the items' accels as its key equivalents.
  auto builder = adopt(gtk_builder_new_from_resource(kMenubarResource));
  gtk_application_set_menubar(application, G_MENU_MODEL(gtk_builder_get_object(builder.get(), "menubar")));
}

}  // namespace tarsel
