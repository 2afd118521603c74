// The status menu's lines as plain state; the tray adapter mirrors them on screen.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tarsel {

struct MenuLine {
  std::string title;
  bool enabled = true;

  bool operator==(const MenuLine&) const = default;
};

// Everything one engine state object decides: the text beside the icon and the three
// lines that follow the engine (Lock, node, balance).
struct StatusView {
  std::string title;
  MenuLine lock;
  MenuLine node;
  MenuLine balance;

  bool operator==(const StatusView&) const = default;
};

// What the item shows before the engine's first state.
StatusView initialView();

// One line of the tray menu. `action` names the application action the line runs, whose
// enabled state the line shows; a line without one is information and stays greyed.
// `text` gives the line's words for a view; a line without text is a separator.
struct TrayMenuLine {
  std::string_view action;
  std::string (*text)(const StatusView&) = nullptr;
};

// The tray menu, top to bottom: a new line is one entry there.
std::span<const TrayMenuLine> trayMenu();

// Turns a block height into the text the node line shows (the locale's digits and
// grouping); an empty result shows as "0".
using NumberText = std::function<std::string(double)>;

// The view of one state object as the engine sent it. Missing or ill-typed fields take
// their empty defaults, so a partial object still sets every line. While the host is
// quitting the title says so whatever the engine reports.
StatusView viewOfState(const nlohmann::json& state, bool quitting, const NumberText& formatBlock);

}  // namespace tarsel
