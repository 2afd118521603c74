#include "unlockd/polkit_check.h"

#include "common/glib_ptr.h"

#include <memory>
#include <utility>

namespace tarsel::unlock {

namespace {

// polkit asks nobody for a password on the service's behalf: the action is a plain yes
// for an active local session and a no for everything else.
constexpr guint32 kNoInteraction = 0;
constexpr int kTimeoutMs = 25000;

}  // namespace

void checkAuthorization(GDBusConnection* connection, const char* caller, GCancellable* cancellable,
                        std::function<void(PolkitVerdict)> done) {
  GVariantBuilder subject;
  g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&subject, "{sv}", "name", g_variant_new_string(caller));
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
  GVariant* parameters = g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject, kPolkitAction, &details,
                                       kNoInteraction, "");
  auto pending = std::make_unique<std::function<void(PolkitVerdict)>>(std::move(done));
  g_dbus_connection_call(
      connection, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
      "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization", parameters, G_VARIANT_TYPE("((bba{ss}))"),
      G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(PolkitVerdict)>> callback(
            static_cast<std::function<void(PolkitVerdict)>*>(data));
        ErrorSlot error;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
        if (!reply) return (*callback)(PolkitVerdict{false, "polkit could not be asked: " + error.message()});
        gboolean authorized = FALSE;
        gboolean challenge = FALSE;
        g_variant_get(reply.get(), "((bb@a{ss}))", &authorized, &challenge, nullptr);
        if (authorized != FALSE) return (*callback)(PolkitVerdict{true, {}});
        (*callback)(PolkitVerdict{false, "polkit does not allow this user to use the fingerprint reader here"});
      },
      pending.release());
}

}  // namespace tarsel::unlock
