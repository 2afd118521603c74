// The fingerprint daemon (fprintd) and the unlock service on the system bus: a thin adapter. Every user of it
// opens a connection of its own to the system bus address, because the shared bus
// singleton ends the process when its bus goes away.
#pragma once

#include "biometric/fingerprint/auth_error.h"
#include "common/fprintd.h"
#include "common/glib_ptr.h"
#include "common/i18n.h"

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tarsel::fprint {

using fprintd::kBusName;
using fprintd::kCallTimeoutMs;
using fprintd::kDeviceIface;
using fprintd::kManagerIface;
using fprintd::kManagerPath;
using fprintd::remoteErrorMessage;
using fprintd::remoteErrorName;

template <class T>
using Outcome = std::variant<T, AuthError>;

// The system bus address (DBUS_SYSTEM_BUS_ADDRESS when set).
std::string systemBusAddress();

// Blocking calls, for the biometric worker.
class Daemon {
 public:
  // A new connection; biometry not available when there is no bus.
  static Outcome<Daemon> connect(const std::string& busAddress);

  // The default device's object path. No daemon or no device: biometry not available.
  Outcome<std::string> defaultDevice();
  // The user's enrolled fingers, sorted. None enrolled is an empty list, not an error.
  Outcome<std::vector<std::string>> enrolledFingers(const std::string& device, const std::string& user);
  // The unique name owning the daemon's well-known name (empty when none).
  std::string owner();
  // Whether the unlock service is running or can be started by the bus.
  bool unlockServiceInstalled();
  // Starts the unlock service when needed; its unique name, or empty when it cannot run.
  std::string unlockServiceOwner();

  GDBusConnection* connection() const noexcept { return connection_.get(); }

 private:
  explicit Daemon(GObjectPtr<GDBusConnection> c) : connection_(std::move(c)) {}
  GObjectPtr<GDBusConnection> connection_;
};

// What the user reads when the unlock service is missing: what to install, and how.
inline constexpr Text kUnlockServiceMissing{
    N_("the fingerprint unlock service (tarsel-wallet-unlockd) is not installed on this computer; install the "
       "tarsel-wallet package, or run \"sudo cmake --install build\" in the source folder")};

// The status line's hint for a retry result; empty for other results.
std::string_view retryHint(std::string_view result);

}  // namespace tarsel::fprint
