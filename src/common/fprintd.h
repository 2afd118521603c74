// The fingerprint daemon's names on the system bus, its error names and the time we give
// its calls: the one place both the host and the unlock service take them from.
#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>

namespace tarsel::fprintd {

inline constexpr const char* kBusName = "net.reactivated.Fprint";
inline constexpr const char* kManagerPath = "/net/reactivated/Fprint/Manager";
inline constexpr const char* kManagerIface = "net.reactivated.Fprint.Manager";
inline constexpr const char* kDeviceIface = "net.reactivated.Fprint.Device";
inline constexpr std::string_view kErrorPrefix = "net.reactivated.Fprint.Error.";

// Long enough for the daemon to be started on demand by the bus.
inline constexpr int kCallTimeoutMs = 10000;

// Short error names (without kErrorPrefix) the daemon answers with.
namespace error {
inline constexpr std::string_view kNoSuchDevice = "NoSuchDevice";
inline constexpr std::string_view kAlreadyInUse = "AlreadyInUse";
inline constexpr std::string_view kNoEnrolledPrints = "NoEnrolledPrints";
inline constexpr std::string_view kPermissionDenied = "PermissionDenied";
}  // namespace error

// The remote error name of a D-Bus error without the daemon's prefix ("AlreadyInUse"), or
// the whole name for other errors; empty when the error is not a remote one.
inline std::string remoteErrorName(const GError* e) {
  if (e == nullptr || !g_dbus_error_is_remote_error(e)) return {};
  gchar* raw = g_dbus_error_get_remote_error(e);
  std::string name = raw != nullptr ? raw : "";
  g_free(raw);
  if (name.starts_with(kErrorPrefix)) name.erase(0, kErrorPrefix.size());
  return name;
}

// The message of a D-Bus error without the "GDBus.Error:name: " prefix.
inline std::string remoteErrorMessage(const GError* e) {
  if (e == nullptr) return {};
  GError* copy = g_error_copy(e);
  g_dbus_error_strip_remote_error(copy);
  std::string message = copy->message != nullptr ? copy->message : "";
  g_error_free(copy);
  return message;
}

// The daemon, its device or the bus is gone: nothing more can be asked of that device.
inline bool isGone(const GError* e) {
  if (e == nullptr) return false;
  const std::string name = remoteErrorName(e);
  return name == error::kNoSuchDevice || name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         name == "org.freedesktop.DBus.Error.UnknownObject" || name == "org.freedesktop.DBus.Error.UnknownMethod" ||
         name == "org.freedesktop.DBus.Error.NameHasNoOwner" || name == "org.freedesktop.DBus.Error.NoReply" ||
         (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CLOSED);
}

// Verify results after which the verification goes on (with done=true the scan ended and
// verify is started again).
inline bool isRetry(std::string_view result) {
  return result == "verify-retry-scan" || result == "verify-swipe-too-short" ||
         result == "verify-finger-not-centered" || result == "verify-remove-and-retry";
}

}  // namespace tarsel::fprintd
