// Asks polkit whether a caller, named by its unique bus name, may use the fingerprint
// reader through this service. A plain asynchronous call on the service's own connection:
// one method is all it takes, and the root service links nothing more for it.
#pragma once

#include "unlockd/bus.h"

#include <functional>
#include <string>

namespace tarsel::unlock {

inline constexpr const char* kPolkitAction = "org.tarsel.wallet.unlock";

struct PolkitVerdict {
  bool authorized = false;
  std::string why;  // when not authorized
};

// Calls `done` on the main loop once polkit has answered, unless the returned slot was
// dropped first (then `done` is dropped uncalled). No answer, or an error, is a refusal.
// Null when polkit could not even be asked: `done` then never runs.
SlotPtr checkAuthorization(sd_bus* bus, const char* caller, std::function<void(PolkitVerdict)> done);

}  // namespace tarsel::unlock
