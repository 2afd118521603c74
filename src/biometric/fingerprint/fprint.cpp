/*
 * Wraps blocking D-Bus calls to the fingerprint daemon and to the bus daemon itself, made over a
 * private system-bus connection. Daemon::connect opens that connection from an address that
 * systemBusAddress can supply, and the Daemon then owns it. defaultDevice yields an object path
 * that enrolledFingers takes as its device argument. Failures come back as AuthError values inside
 * Outcome, with biometryNotAvailable when there is no bus, daemon or device. The owner and
 * unlock-service queries ask the bus daemon about name ownership and activation, and retryHint
 * turns daemon retry results into status texts.
 */
#include "biometric/fingerprint/fprint.h"

#include "biometric/base/fingerprint_texts.h"
#include "common/unlock_interface.h"

#include <algorithm>
#include <string_view>

namespace tarsel::fprint {
namespace {

// Shared by the bus, daemon and device failures below so that they all carry the same code, each
// with its own description.
AuthError notAvailable(std::string description) {
  return AuthError::of(AuthCode::biometryNotAvailable, std::move(description));
}

}  // namespace

std::string systemBusAddress() {
  ErrorSlot error;
  // connect treats an empty address as no system bus.
  return takeString(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
}

// Match, no-match and unknown results give an empty view, which Session::onResult takes as leaving
// the status line as it is.
std::string_view retryHint(std::string_view result) {
  if (result == "verify-retry-scan") return fingerprint_text::kScanAgain;
  if (result == "verify-swipe-too-short") return fingerprint_text::kSwipeTooShort;
  if (result == "verify-finger-not-centered") return fingerprint_text::kNotCentred;
  if (result == "verify-remove-and-retry") return fingerprint_text::kLiftAndRetry;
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
  // Keeps the process running if this connection closes; sessions watch its "closed" signal
  // instead.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return Daemon(adopt(c));
}

Outcome<std::string> Daemon::defaultDevice() {
  ErrorSlot error;
  GVariantPtr reply(g_dbus_connection_call_sync(connection_.get(), kBusName, kManagerPath, kManagerIface,
                                                "GetDefaultDevice", nullptr, G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error.out()));
  // No daemon, no device, or a daemon that cannot answer: all mean no sensor to use.
  if (!reply) {
    AuthError refused = notAvailable(remoteErrorMessage(error.get()));
    // Lets callers tell a daemon that runs without a reader apart from no daemon at all.
    refused.noReader = remoteErrorName(error.get()) == fprintd::error::kNoSuchDevice;
    return refused;
  }
  const gchar* path = nullptr;
  // "&o" borrows the string from the reply, so it is copied before reply is freed.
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
    // fprintd reports an empty enrolment as an error; it is turned into success with no fingers.
    if (name == fprintd::error::kNoEnrolledPrints) return std::vector<std::string>{};
    // A daemon that left the bus means no sensor; any other remote error stays a general failure.
    if (fprintd::isGone(error.get())) return notAvailable(remoteErrorMessage(error.get()));
    return AuthError::other(remoteErrorMessage(error.get()));
  }
  std::vector<std::string> fingers;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(as)", &iter);
  const gchar* finger = nullptr;
  while (g_variant_iter_next(iter, "&s", &finger)) fingers.emplace_back(finger);
  g_variant_iter_free(iter);
  std::sort(fingers.begin(), fingers.end());
  // Sorted, then adjacent duplicates dropped: {"right-index", "left-thumb", "right-index"} becomes
  // {"left-thumb", "right-index"}.
  fingers.erase(std::unique(fingers.begin(), fingers.end()), fingers.end());
  return fingers;
}

namespace {

// No GError is collected, so any failed call simply gives a null reply.
GVariantPtr busCall(GDBusConnection* c, const char* method, GVariant* params, const GVariantType* type) {
  return GVariantPtr(g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", method, params, type,
                                                 G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
}

// Empty when the name has no owner or the call fails; the two cases are not told apart.
std::string ownerOf(GDBusConnection* c, const char* name) {
  GVariantPtr reply = busCall(c, "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"));
  if (!reply) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply.get(), "(&s)", &owner);
  return owner;
}

}  // namespace

std::string Daemon::owner() { return ownerOf(connection_.get(), kBusName); }

// A running owner is enough; otherwise the service counts as installed only if the bus daemon
// lists the name as activatable.
bool Daemon::unlockServiceInstalled() {
  if (!ownerOf(connection_.get(), unlock::kBusName).empty()) return true;
  GVariantPtr reply = busCall(connection_.get(), "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
  if (!reply) return false;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(as)", &iter);
  const gchar* name = nullptr;
  bool found = false;
  while (!found && g_variant_iter_next(iter, "&s", &name)) found = std::string_view(name) == unlock::kBusName;
  g_variant_iter_free(iter);
  return found;
}

// The start reply is not checked: whether the service runs is read from its owner afterwards, and
// flags 0 asks for no special start behaviour.
std::string Daemon::unlockServiceOwner() {
  busCall(connection_.get(), "StartServiceByName", g_variant_new("(su)", unlock::kBusName, 0u),
          G_VARIANT_TYPE("(u)"));
  return ownerOf(connection_.get(), unlock::kBusName);
}

}  // namespace tarsel::fprint
