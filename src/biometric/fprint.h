// The fingerprint daemon (fprintd) on the system bus: a thin adapter. Every user of it
// opens a connection of its own to the system bus address, because the shared bus
// singleton ends the process when its bus goes away.
#pragma once

#include "biometric/auth_error.h"
#include "common/glib_ptr.h"

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tarsel::fprint {

inline constexpr const char* kBusName = "net.reactivated.Fprint";
inline constexpr const char* kManagerPath = "/net/reactivated/Fprint/Manager";
inline constexpr const char* kManagerIface = "net.reactivated.Fprint.Manager";
inline constexpr const char* kDeviceIface = "net.reactivated.Fprint.Device";
inline constexpr const char* kErrorPrefix = "net.reactivated.Fprint.Error.";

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

  GDBusConnection* connection() const noexcept { return connection_.get(); }

 private:
  explicit Daemon(GObjectPtr<GDBusConnection> c) : connection_(std::move(c)) {}
  GObjectPtr<GDBusConnection> connection_;
};

// The remote error name of a D-Bus error without the daemon's prefix ("AlreadyInUse"), or
// the whole name for other errors; empty when the error is not a remote one.
std::string remoteErrorName(const GError* error);
// The message of a D-Bus error without the "GDBus.Error:name: " prefix.
std::string remoteErrorMessage(const GError* error);

// The status line's hint for a retry result; empty for other results.
std::string_view retryHint(std::string_view result);

}  // namespace tarsel::fprint
