/*
 * Watches logind on the system bus for the two events that call onLock: the machine going to sleep
 * and this session being locked. The constructor starts an asynchronous bus lookup. Once
 * connected, the sleep signal is subscribed at once while the session's object path is looked up
 * by process id, then by XDG_SESSION_ID, then by the user's Display property, each failure falling
 * through to the next step. All calls share one cancellable that the destructor cancels, so late
 * replies find the watcher gone and return without touching it.
 */
#include "status/session_lock.h"

#include <unistd.h>

#include <string_view>
#include <utility>

namespace tarsel {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
// Bounds each logind call so a silent service cannot stall the fallback chain.
constexpr int kCallTimeoutMs = 10000;

SessionLockWatcher* watcherOf(gpointer data) { return static_cast<SessionLockWatcher*>(data); }

// The reply of a finished call, or nothing when it failed. A cancelled call means the
// watcher is gone: `gone` tells the caller not to touch it.
GVariantPtr finishCall(GObject* source, GAsyncResult* result, bool& gone) {
  ErrorSlot error;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  // A failure that is not a cancellation leaves the watcher alive, so the caller can fall back to
  // the next lookup.
  gone = !reply && error.cancelled();
  return reply;
}

}  // namespace

SessionLockWatcher::SessionLockWatcher(std::function<void()> onLock)
    : onLock_(std::move(onLock)), cancel_(adopt(g_cancellable_new())) {
  g_bus_get(G_BUS_TYPE_SYSTEM, cancel_.get(), onBus, this);
}

SessionLockWatcher::~SessionLockWatcher() {
  g_cancellable_cancel(cancel_.get());
  if (bus_) {
    if (sleepSubscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), sleepSubscription_);
    if (lockSubscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), lockSubscription_);
  }
}

void SessionLockWatcher::onBus(GObject*, GAsyncResult* result, gpointer data) {
  ErrorSlot error;
  GDBusConnection* bus = g_bus_get_finish(result, error.out());
  // bus_ then stays empty, which the destructor checks before unsubscribing.
  if (bus == nullptr) return;  // no system bus (or cancelled): nothing to follow
  auto* self = watcherOf(data);
  self->bus_ = adopt(bus);
  self->sleepSubscription_ = g_dbus_connection_signal_subscribe(
      bus, kLogind, kManager, "PrepareForSleep", kManagerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, self,
      nullptr);
  // The session this process belongs to; a process started outside it (by D-Bus or the
  // user's service manager) falls back to XDG_SESSION_ID, then to the user's display session.
  self->callManager("GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(::getpid())),
                    G_VARIANT_TYPE("(o)"), onSessionByPid);
}

void SessionLockWatcher::callManager(const char* method, GVariant* parameters, const GVariantType* reply,
                                     GAsyncReadyCallback done) {
  // NO_AUTO_START keeps the call from launching logind when it is not running; the reply is then
  // an error, which sends the lookup to its next step.
  g_dbus_connection_call(bus_.get(), kLogind, kManagerPath, kManager, method, parameters, reply,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancel_.get(), done, this);
}

void SessionLockWatcher::onSessionByPid(GObject* source, GAsyncResult* result, gpointer data) {
  bool gone = false;
  GVariantPtr reply = finishCall(source, result, gone);
  if (gone) return;
  auto* self = watcherOf(data);
  if (!reply) {
    self->findSessionById();
    return;
  }
  const char* path = nullptr;
  // &o borrows the path from the reply; watchSession gets its own std::string copy while the reply
  // is still alive.
  g_variant_get(reply.get(), "(&o)", &path);
  self->watchSession(path);
}

void SessionLockWatcher::findSessionById() {
  const char* id = g_getenv("XDG_SESSION_ID");
  if (id == nullptr || *id == '\0') {
    findUserDisplaySession();
    return;
  }
  callManager("GetSession", g_variant_new("(s)", id), G_VARIANT_TYPE("(o)"), onSessionById);
}

void SessionLockWatcher::onSessionById(GObject* source, GAsyncResult* result, gpointer data) {
  bool gone = false;
  GVariantPtr reply = finishCall(source, result, gone);
  if (gone) return;
  auto* self = watcherOf(data);
  if (!reply) {
    self->findUserDisplaySession();
    return;
  }
  const char* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  self->watchSession(path);
}

void SessionLockWatcher::findUserDisplaySession() {
  // The user object path carries the numeric uid: uid 1000 gives
  // /org/freedesktop/login1/user/1000.
  auto* path = g_strdup_printf("/org/freedesktop/login1/user/%u", static_cast<unsigned>(::getuid()));
  GCharPtr owned(path);
  g_dbus_connection_call(bus_.get(), kLogind, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.freedesktop.login1.User", "Display"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, cancel_.get(), onUser, this);
}

void SessionLockWatcher::onUser(GObject* source, GAsyncResult* result, gpointer data) {
  bool gone = false;
  GVariantPtr reply = finishCall(source, result, gone);
  // A cancelled call also arrives here without a reply, so the watcher is never touched after it
  // is gone.
  if (!reply) return;  // no session to follow; sleep is still watched
  GVariant* boxed = nullptr;
  g_variant_get(reply.get(), "(v)", &boxed);
  GVariantPtr display(boxed);
  // The Display property holds a (so) pair of session id and object path; any other shape is
  // ignored.
  if (!g_variant_is_of_type(display.get(), G_VARIANT_TYPE("(so)"))) return;
  const char* id = nullptr;
  const char* path = nullptr;
  g_variant_get(display.get(), "(&s&o)", &id, &path);
  // "/" is logind's way of saying the user has no display session.
  if (*id != '\0' && std::string_view(path) != "/") watcherOf(data)->watchSession(path);
}

void SessionLockWatcher::watchSession(const std::string& path) {
  // The subscription id is kept so the destructor can unsubscribe it.
  lockSubscription_ = g_dbus_connection_signal_subscribe(bus_.get(), kLogind, kSession, "Lock", path.c_str(),
                                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr);
}

void SessionLockWatcher::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                  GVariant* parameters, gpointer data) {
  auto* self = watcherOf(data);
  if (std::string_view(signal) == "PrepareForSleep") {
    // PrepareForSleep(false) is the wake-up; only going to sleep locks.
    gboolean sleeping = FALSE;
    // Lock carries no arguments, so only PrepareForSleep has its parameters checked.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    g_variant_get(parameters, "(b)", &sleeping);
    if (!sleeping) return;
  }
  // With an empty onLock_, signals still arrive and are dropped.
  if (self->onLock_) self->onLock_();
}

}  // namespace tarsel
