/*
 * Talks to the fprintd daemon over D-Bus with blocking GDBus calls, each with a ten-second
 * time-out. Daemon::connect opens a connection to a given bus address. On it, defaultDevice finds
 * the reader's object path, enrolledFingers lists a user's fingers, and owner reports who holds
 * the daemon's bus name. Daemon errors are sorted by their remote name, with kErrorPrefix removed.
 */
#include "biometric/fprint.h"

#include <algorithm>
#include <string_view>

namespace tarsel::fprint {
namespace {

// Long enough for the daemon to be started on demand by the bus.
constexpr int kCallTimeoutMs = 10000;

AuthError notAvailable(std::string description) {
  return AuthError::of(AuthCode::biometryNotAvailable, std::move(description));
}

}  // namespace

std::string systemBusAddress() {
  ErrorSlot error;
  return takeString(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
}

std::string remoteErrorName(const GError* error) {
  // Local errors, such as a GDBus time-out, have no remote name and give an empty string.
  // Stripping kErrorPrefix lets a daemon error be compared by its short name, such as
  // NoEnrolledPrints; bus errors lack the prefix and keep their full org.freedesktop.DBus names.
  if (error == nullptr || !g_dbus_error_is_remote_error(error)) return {};
  std::string name = takeString(g_dbus_error_get_remote_error(error));
  const std::string_view prefix = kErrorPrefix;
  if (name.starts_with(prefix)) name.erase(0, prefix.size());
  return name;
}

std::string remoteErrorMessage(const GError* error) {
  if (error == nullptr) return {};
  // A copy is stripped, so the caller's error keeps its remote-error prefix.
  GError* copy = g_error_copy(error);
  g_dbus_error_strip_remote_error(copy);
  std::string message = copy->message != nullptr ? copy->message : "";
  g_error_free(copy);
  return message;
}

std::string_view retryHint(std::string_view result) {
  // Maps the daemon's retry results to a status line; any other result gives an empty view.
  if (result == "verify-retry-scan") return "Scan your finger again";
  if (result == "verify-swipe-too-short") return "Swipe too short: try again";
  if (result == "verify-finger-not-centered") return "Centre your finger on the reader";
  if (result == "verify-remove-and-retry") return "Lift your finger and try again";
  return {};
}

Outcome<Daemon> Daemon::connect(const std::string& busAddress) {
  if (busAddress.empty()) return notAvailable("no system bus");
  ErrorSlot error;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      busAddress.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out());
  if (c == nullptr) return notAvailable(error.message());
  // The bus closing then never ends the process.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return Daemon(adopt(c));
}

Outcome<std::string> Daemon::defaultDevice() {
  ErrorSlot error;
  GVariantPtr reply(g_dbus_connection_call_sync(connection_.get(), kBusName, kManagerPath, kManagerIface,
                                                "GetDefaultDevice", nullptr, G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error.out()));
  // No daemon, no device, or a daemon that cannot answer: all mean no sensor to use.
  if (!reply) return notAvailable(remoteErrorMessage(error.get()));
  const gchar* path = nullptr;
  // &o borrows the path from the reply, so it is copied into a string before the reply is freed.
  g_variant_get(reply.get(), "(&o)", &path);
  return std::string(path);
}

Outcome<std::vector<std::string>> Daemon::enrolledFingers(const std::string& device, const std::string& user) {
  ErrorSlot error;
  GVariantPtr reply(g_dbus_connection_call_sync(connection_.get(), kBusName, device.c_str(), kDeviceIface,
                                                "ListEnrolledFingers", g_variant_new("(s)", user.c_str()),
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                nullptr, error.out()));
  if (!reply) {
    const std::string name = remoteErrorName(error.get());
    // A user with no enrolled prints gets an empty list, not an error.
    if (name == "NoEnrolledPrints") return std::vector<std::string>{};
    // A missing device or daemon means no usable reader; any other daemon error is passed on as
    // other.
    if (name == "NoSuchDevice" || name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.UnknownObject" || name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
      return notAvailable(remoteErrorMessage(error.get()));
    }
    return AuthError::other(remoteErrorMessage(error.get()));
  }
  std::vector<std::string> fingers;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(as)", &iter);
  const gchar* finger = nullptr;
  while (g_variant_iter_next(iter, "&s", &finger)) fingers.emplace_back(finger);
  g_variant_iter_free(iter);
  // Sorted and deduplicated so a given finger set always gives the same list, e.g. [right-index,
  // left-thumb, left-thumb] becomes [left-thumb, right-index].
  std::sort(fingers.begin(), fingers.end());
  fingers.erase(std::unique(fingers.begin(), fingers.end()), fingers.end());
  return fingers;
}

std::string Daemon::owner() {
  ErrorSlot error;
  GVariantPtr reply(g_dbus_connection_call_sync(connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner",
                                                g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error.out()));
  // Any failure, including a name with no owner, gives an empty string.
  if (!reply) return {};
  const gchar* name = nullptr;
  g_variant_get(reply.get(), "(&s)", &name);
  return name;
}

}  // namespace tarsel::fprint
