// Asks polkit whether a caller, named by its unique bus name, may use the fingerprint
// reader through this service. A plain asynchronous call on the service's own connection:
// one method is all it takes, and the root service links nothing more than GIO.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

namespace tarsel::unlock {

inline constexpr const char* kPolkitAction = "org.tarsel.wallet.unlock";

struct PolkitVerdict {
  bool authorized = false;
  std::string why;  // when not authorized
};

// Calls `done` on the main thread once polkit has answered, unless `cancellable` was
// cancelled first (then `done` is dropped uncalled). No answer, or an error, is a refusal.
void checkAuthorization(GDBusConnection* connection, const char* caller, GCancellable* cancellable,
                        std::function<void(PolkitVerdict)> done);

}  // namespace tarsel::unlock
