#include "unlockd/admission.h"

#include "unlockd/polkit_check.h"
#include "common/unlock_interface.h"

#include <string>
#include <utility>

namespace tarsel::unlock {

struct Admission::Check {
  Admission* admission;
  GObjectPtr<GDBusMethodInvocation> invocation;
  Admitted admitted;
  std::shared_ptr<int> inFlight;
  uid_t uid = 0;
};

namespace {

constexpr int kBusTimeoutMs = 25000;

void refuse(GDBusMethodInvocation* invocation, Error code, const std::string& message) {
  g_dbus_method_invocation_return_dbus_error(invocation, errorName(code), message.c_str());
}

}  // namespace

Admission::Admission(GDBusConnection* connection, AdmissionLimits limits)
    : connection_(retain(connection)), limits_(limits), cancellable_(adopt(g_cancellable_new())) {}

Admission::~Admission() { g_cancellable_cancel(cancellable_.get()); }

void Admission::admit(GDBusMethodInvocation* invocation, Admitted admitted) {
  const gchar* sender = g_dbus_method_invocation_get_sender(invocation);
  if (sender == nullptr || sender[0] != ':') return refuse(invocation, Error::failed, "no caller");
  auto check = std::make_unique<Check>(Check{this, retain(invocation), std::move(admitted), inFlight_});
  // Who is asking is what the bus says about the calling connection, nothing else.
  g_dbus_connection_call(connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, cancellable_.get(), onCredentials,
                         check.release());
}

void Admission::onCredentials(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Check> check(static_cast<Check*>(data));
  ErrorSlot error;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  // Cancelled: the admission is gone.
  if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  if (!reply) return refuse(check->invocation.get(), Error::failed, "the bus did not say who is calling");
  guint32 uid = 0;
  g_variant_get(reply.get(), "(u)", &uid);
  check->uid = uid;
  Admission* self = check->admission;
  if (!self->asking_.insert(uid).second) {
    return refuse(check->invocation.get(), Error::busy, "a check for this user is already under way");
  }
  const gchar* sender = g_dbus_method_invocation_get_sender(check->invocation.get());
  checkAuthorization(self->connection_.get(), sender, self->cancellable_.get(),
                     [owned = std::shared_ptr<Check>(std::move(check))](PolkitVerdict verdict) mutable {
                       owned->admission->asking_.erase(owned->uid);
                       if (!verdict.authorized) {
                         return refuse(owned->invocation.get(), Error::notAuthorized, verdict.why);
                       }
                       Admission* admission = owned->admission;
                       admission->authorized(std::make_unique<Check>(std::move(*owned)));
                     });
}

void Admission::authorized(std::unique_ptr<Check> check) {
  const auto it = records_.find(check->uid);
  const gint64 now = g_get_monotonic_time();
  if (it != records_.end() && it->second.coolUntil > now) {
    const gint64 left = (it->second.coolUntil - now + G_USEC_PER_SEC - 1) / G_USEC_PER_SEC;
    return refuse(check->invocation.get(), Error::rateLimited,
                  "too many verifications were left without a finger; try again in " + std::to_string(left) + " s");
  }
  check->admitted(check->invocation.get(), check->uid);
}

void Admission::ended(uid_t uid, bool heldReader, bool fingerResult) {
  if (fingerResult) {
    records_.erase(uid);
    return;
  }
  if (!heldReader) return;
  Record& record = records_[uid];
  if (++record.abandoned < limits_.abandonedInARow) return;
  record.abandoned = 0;
  record.coolUntil = g_get_monotonic_time() + static_cast<gint64>(limits_.coolDownSeconds) * G_USEC_PER_SEC;
}

}  // namespace tarsel::unlock
