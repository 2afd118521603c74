/*
 * Tests viewOfState, which turns a JSON state and a quitting flag into a title, a lock line, a
 * node line and a balance line. viewInEnglish fixes an en_US formatter, so block numbers group
 * with commas. The cases pin down the defaults for missing, ill-typed or non-object input. They
 * also cover the quitting title and what happens when the formatter returns empty text or is null.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "status/number_format.h"
#include "status/status_menu.h"

namespace tarsel {
namespace {

using nlohmann::json;

// The lambda borrows english by reference, so english must stay alive for as long as viewOfState
// uses the lambda.
StatusView viewInEnglish(const json& state, bool quitting = false) {
  const DecimalFormatter english("en_US");
  return viewOfState(state, quitting, [&](double v) { return english.format(v); });
}

// Shared expectations: an unlocked state shows Lock with its flag set. A locked one shows Locked
// and "Balance: locked" with the flag clear.
const MenuLine kLock{"Lock", true};
const MenuLine kLocked{"Locked", false};
const MenuLine kBalanceLocked{"Balance: locked", false};

TEST(StatusView, StatesGiveTitlesAndLines) {
  struct Case {
    const char* what;
    json state;
    bool quitting;
    StatusView expected;
  };
  // State ok reads as "synced". Block 1234567 passes through the en_US formatter and shows as
  // 1,234,567.
  const json synced = {{"state", "ok"}, {"source", "peers"}, {"block", 1234567}};
  // Only phase home gives a title: the balance, " locked", or nothing when the balance is empty.
  // Quitting replaces any title with " stopping". Unlocked must be the literal true. A field of
  // the wrong type takes its default. The node line reads source, state word and block, and adds
  // the network name in brackets only when it is a non-empty string.
  const Case cases[] = {
      {"home, unlocked with a balance",
       {{"phase", "home"}, {"unlocked", true}, {"balance_tsl", "12.5"}, {"node", synced}},
       false,
       {" 12.5 TSL", kLock, {"Node: peers synced, block 1,234,567", false}, {"Balance: 12.5 TSL", false}}},
      {"home, locked",
       {{"phase", "home"}, {"unlocked", false}, {"balance_tsl", "12.5"}},
       false,
       {" locked", kLocked, {"Node:  , block 0", false}, kBalanceLocked}},
      {"another phase follows unlocked in the menu only",
       {{"phase", "setup"}, {"unlocked", true}, {"balance_tsl", "3"}},
       false,
       {"", kLock, {"Node:  , block 0", false}, {"Balance: 3 TSL", false}}},
      {"empty object",
       json::object(),
       false,
       {"", kLocked, {"Node:  , block 0", false}, kBalanceLocked}},
      {"unlocked without a balance",
       {{"unlocked", true}},
       false,
       {"", kLock, {"Node:  , block 0", false}, {"Balance:  TSL", false}}},
      {"home, unlocked, empty balance: the icon stands alone",
       {{"phase", "home"}, {"unlocked", true}},
       false,
       {"", kLock, {"Node:  , block 0", false}, {"Balance:  TSL", false}}},
      {"quitting wins over every phase",
       {{"phase", "home"}, {"unlocked", true}, {"balance_tsl", "12.5"}},
       true,
       {" stopping", kLock, {"Node:  , block 0", false}, {"Balance: 12.5 TSL", false}}},
      {"ill-typed fields take their defaults",
       {{"phase", 1}, {"unlocked", "true"}, {"balance_tsl", 12.5}, {"node", "x"}, {"network", {{"name", 3}}}},
       false,
       {"", kLocked, {"Node:  , block 0", false}, kBalanceLocked}},
      {"only a literal true unlocks",
       {{"phase", "home"}, {"unlocked", 1}},
       false,
       {" locked", kLocked, {"Node:  , block 0", false}, kBalanceLocked}},
      {"syncing is shown verbatim, no network name",
       {{"node", {{"state", "syncing"}, {"source", "peers"}, {"block", 12}}}, {"network", {{"name", ""}}}},
       false,
       {"", kLocked, {"Node: peers syncing, block 12", false}, kBalanceLocked}},
      {"network name in brackets; a boolean block is no number",
       {{"node", {{"state", "ok"}, {"source", "peers"}, {"block", true}}}, {"network", {{"name", "main"}}}},
       false,
       {"", kLocked, {"Node: peers synced, block 0 (main)", false}, kBalanceLocked}},
      {"the balance is shown as sent",
       {{"phase", "home"}, {"unlocked", true}, {"balance_tsl", "0.00010000"}},
       false,
       {" 0.00010000 TSL", kLock, {"Node:  , block 0", false}, {"Balance: 0.00010000 TSL", false}}},
  };
  // Each case is labelled by its description, so a failure names the state that broke.
  for (const auto& c : cases) {
    EXPECT_EQ(viewInEnglish(c.state, c.quitting), c.expected) << c.what;
  }
}

TEST(StatusView, ANonObjectReadsAsEmpty) {
  // An array or a null state gives the same view as an empty object.
  EXPECT_EQ(viewInEnglish(json::array({1, 2})), viewInEnglish(json::object()));
  EXPECT_EQ(viewInEnglish(json()), viewInEnglish(json::object()));
}

TEST(StatusView, EmptyNumberTextShowsZero) {
  const json state = {{"node", {{"block", 77}}}};
  // If the formatter returns empty text, or there is no formatter at all, the block shows as 0.
  EXPECT_EQ(viewOfState(state, false, [](double) { return std::string(); }).node.title, "Node:  , block 0");
  EXPECT_EQ(viewOfState(state, false, nullptr).node.title, "Node:  , block 0");
  // The formatter still receives the raw block number, 77, as a double.
  double seen = -1;
  viewOfState(state, false, [&](double v) {
    seen = v;
    return std::string("x");
  });
  EXPECT_EQ(seen, 77.0);
}

}  // namespace
}  // namespace tarsel
