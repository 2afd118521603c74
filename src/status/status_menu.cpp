/*
 * Turns one engine state object into a StatusView and holds the fixed table of tray menu lines.
 * viewOfState reads each field through helpers that fall back to an empty string or zero. It then
 * builds the title, the Lock line, the node line and the balance line. initialView gives the same
 * lines before any state has arrived. The tray adapter walks trayMenu() and calls each line's text
 * function on the current view.
 */
#include "status/status_menu.h"

#include <nlohmann/json.hpp>

#include <string_view>

#include "common/json.h"
#include "status/status_texts.h"

namespace tarsel {

namespace {

// Members of an object, or nothing when the object or the member is missing or of
// another type; `nullptr` reads as the empty object.
const nlohmann::json* objectMember(const nlohmann::json* object, const char* key) {
  // A missing or non-object parent yields nullptr, so a chain such as node then state ends in an
  // empty string instead of failing.
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto it = object->find(key);
  return it != object->end() && it->is_object() ? &*it : nullptr;
}

std::string stringMember(const nlohmann::json* object, const char* key) {
  // A missing object gives the empty string without reaching the shared helper.
  return object != nullptr ? stringMemberOrEmpty(*object, key) : std::string();
}

double numberMember(const nlohmann::json* object, const char* key) {
  if (object == nullptr || !object->is_object()) return 0.0;
  const auto it = object->find(key);
  // A number sent as a string, such as "12", is not a JSON number and reads as 0.0.
  return it != object->end() && it->is_number() ? it->get<double>() : 0.0;
}

// The checks run in order: quitting wins, any phase other than "home" gives no title, and a locked
// wallet wins over its balance. For example, not quitting, phase "home", unlocked, balance "12.5"
// gives "12.5 TSL".
std::string titleText(bool quitting, const std::string& phase, bool unlocked, const std::string& balance) {
  if (quitting) return std::string(status_text::kTitleStopping);
  if (phase != "home") return {};
  if (!unlocked) return std::string(status_text::kTitleLocked);
  if (balance.empty()) return {};
  std::string text = balance;
  text.append(status_text::kCurrency);
  return text;
}

// Positions matter: the tray item keeps one menu entry per row, found by index. A row with neither
// action nor text is a separator.
constexpr TrayMenuLine kTrayMenu[] = {
    {"open", [](const StatusView&) { return std::string(status_text::kOpen); }},
    {"lock", [](const StatusView& view) { return view.lock.title; }},
    {},
    {{}, [](const StatusView& view) { return view.node.title; }},
    {{}, [](const StatusView& view) { return view.balance.title; }},
    {},
    {"quit", [](const StatusView&) { return std::string(status_text::kQuit); }},
};

}  // namespace

std::span<const TrayMenuLine> trayMenu() { return kTrayMenu; }

StatusView initialView() {
  StatusView view;
  view.lock = MenuLine{std::string(status_text::kLock), true};
  view.node = MenuLine{std::string(status_text::kNodeLooking), false};
  view.balance = MenuLine{std::string(status_text::kBalancePrefix).append(status_text::kBalanceLocked), false};
  return view;
}

StatusView viewOfState(const nlohmann::json& state, bool quitting, const NumberText& formatBlock) {
  const nlohmann::json* root = &state;
  const nlohmann::json* node = objectMember(root, "node");
  const nlohmann::json* network = objectMember(root, "network");
  const std::string nodeState = stringMember(node, "state");
  const std::string source = stringMember(node, "source");
  const std::string name = stringMember(network, "name");
  const std::string balance = stringMember(root, "balance_tsl");
  const std::string phase = stringMember(root, "phase");
  const bool unlocked = isTrueMember(*root, "unlocked");

  StatusView view;
  const std::string text = titleText(quitting, phase, unlocked, balance);
  // An empty text leaves the title wholly empty rather than a lone space.
  if (!text.empty()) view.title.append(" ").append(text);

  view.lock = unlocked ? MenuLine{std::string(status_text::kLock), true} : MenuLine{std::string(status_text::kLocked), false};

  // A missing formatter or an empty result both show "0".
  std::string block = formatBlock ? formatBlock(numberMember(node, "block")) : std::string();
  if (block.empty()) block.push_back('0');
  std::string line(status_text::kNodePrefix);
  // Source "peers", state "ok", block 1234 formatted as "1,234" and network "main" give "Node:
  // peers synced, block 1,234 (main)". Any state other than "ok" is shown in the engine's own
  // word.
  line.append(source).append(" ").append(nodeState == "ok" ? std::string_view(status_text::kNodeSynced) : std::string_view(nodeState));
  line.append(status_text::kBlock).append(block);
  if (!name.empty()) line.append(" (").append(name).append(")");
  view.node = MenuLine{std::move(line), false};

  std::string balanceLine(status_text::kBalancePrefix);
  if (unlocked) {
    balanceLine.append(balance).append(status_text::kCurrency);
  } else {
    balanceLine.append(status_text::kBalanceLocked);
  }
  view.balance = MenuLine{std::move(balanceLine), false};
  return view;
}

}  // namespace tarsel
