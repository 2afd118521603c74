// The main menu: a GMenuModel installed as the application's menubar, with actions
// that the desktop and the keyboard reach through GtkApplication.
#include <array>
#include <span>
#include <string_view>
#include <utility>

#include "app/app.h"
#include "desktop/desktop_look.h"

namespace tarsel {

namespace {

struct Command {
  const char* label;
  const char* action;
  const char* accel;  // nullptr: no key equivalent
};

constexpr std::array kApplicationCommands{
    Command{"About Tarsel Wallet", "app.about", nullptr},
    Command{"Hide Tarsel Wallet", "app.hide", "<Primary>h"},
    Command{"Quit Tarsel Wallet", "app.quit", "<Primary>q"},
};
constexpr std::array kEditCommands{
    Command{"Cut", "win.cut", "<Primary>x"},
    Command{"Copy", "win.copy", "<Primary>c"},
    Command{"Paste", "win.paste", "<Primary>v"},
    Command{"Select All", "win.select-all", "<Primary>a"},
};
constexpr std::array kWindowCommands{
    Command{"Minimize", "win.minimize", "<Primary>m"},
    Command{"Close", "win.close", "<Primary>w"},
};

void appendItem(GMenu* menu, const Command& command) {
  g_menu_append(menu, command.label, command.action);
}

// A section per group, so the desktop draws separators between them.
GObjectPtr<GMenu> sectionOf(std::span<const Command> commands) {
  auto section = adopt(g_menu_new());
  for (const auto& command : commands) appendItem(section.get(), command);
  return section;
}

void setAccels(GtkApplication* application, std::span<const Command> commands) {
  for (const auto& command : commands) {
    if (command.accel == nullptr) continue;
    const char* accels[] = {command.accel, nullptr};
    gtk_application_set_accels_for_action(application, command.action, accels);
  }
}

App* appOf(gpointer data) { return static_cast<App*>(data); }

}  // namespace

void App::buildMainMenu() {
  GtkApplication* application = GTK_APPLICATION(g_application_get_default());

  const GActionEntry entries[] = {
      {"about",
       [](GSimpleAction*, GVariant*, gpointer data) {
         GtkWindow* parent = appOf(data)->window != nullptr ? GTK_WINDOW(appOf(data)->window) : nullptr;
         gtk_show_about_dialog(parent, "program-name", kProductName.data(), "logo-icon-name",
                               kIconName, nullptr);
       },
       nullptr, nullptr, nullptr, {}},
      {"hide",
       [](GSimpleAction*, GVariant*, gpointer data) {
         if (appOf(data)->window != nullptr) gtk_widget_hide(appOf(data)->window);
       },
       nullptr, nullptr, nullptr, {}},
      {"quit", [](GSimpleAction*, GVariant*, gpointer data) { appOf(data)->requestQuit(); }, nullptr,
       nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(application), entries, G_N_ELEMENTS(entries), this);

  auto menubar = adopt(g_menu_new());
  // Three untitled top-level items: the application menu, Edit and Window.
  auto appMenu = adopt(g_menu_new());
  g_menu_append_section(appMenu.get(), nullptr, G_MENU_MODEL(sectionOf(std::span(kApplicationCommands).first(1)).get()));
  g_menu_append_section(appMenu.get(), nullptr, G_MENU_MODEL(sectionOf(std::span(kApplicationCommands).subspan(1, 1)).get()));
  g_menu_append_section(appMenu.get(), nullptr, G_MENU_MODEL(sectionOf(std::span(kApplicationCommands).subspan(2)).get()));
  g_menu_append_submenu(menubar.get(), kProductName.data(), G_MENU_MODEL(appMenu.get()));
  g_menu_append_submenu(menubar.get(), "Edit", G_MENU_MODEL(sectionOf(kEditCommands).get()));
  g_menu_append_submenu(menubar.get(), "Window", G_MENU_MODEL(sectionOf(kWindowCommands).get()));
  gtk_application_set_menubar(application, G_MENU_MODEL(menubar.get()));

  setAccels(application, kApplicationCommands);
  setAccels(application, kEditCommands);
  setAccels(application, kWindowCommands);
}

void App::installWindowActions() {
  // Clipboard commands go to the page, like a first responder would route them.
  static constexpr std::pair<std::string_view, const char*> kEditing[] = {
      {"cut", WEBKIT_EDITING_COMMAND_CUT},
      {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE},
      {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
  };
  const auto editing = [](GSimpleAction* action, GVariant*, gpointer data) {
    const std::string_view name = g_action_get_name(G_ACTION(action));
    for (const auto& [actionName, command] : kEditing) {
      if (actionName == name && appOf(data)->web != nullptr) {
        webkit_web_view_execute_editing_command(appOf(data)->web, command);
      }
    }
  };
  const GActionEntry entries[] = {
      {"cut", editing, nullptr, nullptr, nullptr, {}},
      {"copy", editing, nullptr, nullptr, nullptr, {}},
      {"paste", editing, nullptr, nullptr, nullptr, {}},
      {"select-all", editing, nullptr, nullptr, nullptr, {}},
      {"minimize",
       [](GSimpleAction*, GVariant*, gpointer data) { gtk_window_iconify(GTK_WINDOW(appOf(data)->window)); },
       nullptr, nullptr, nullptr, {}},
      {"close",
       [](GSimpleAction*, GVariant*, gpointer data) { gtk_window_close(GTK_WINDOW(appOf(data)->window)); },
       nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(window), entries, G_N_ELEMENTS(entries), this);
}

}  // namespace tarsel
