// Follows the desktop session on logind (system bus): the session's Lock signal and the
// machine's PrepareForSleep(true) each call `onLock` once, on the main thread. Without a
// system bus or logind nothing happens. Everything it started ends with the object.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

#include "common/glib_ptr.h"

namespace tarsel {

class SessionLockWatcher {
 public:
  explicit SessionLockWatcher(std::function<void()> onLock);
  SessionLockWatcher(const SessionLockWatcher&) = delete;
  SessionLockWatcher& operator=(const SessionLockWatcher&) = delete;
  ~SessionLockWatcher();

 private:
  static void onBus(GObject* source, GAsyncResult* result, gpointer self);
  static void onSessionByPid(GObject* source, GAsyncResult* result, gpointer self);
  static void onSessionById(GObject* source, GAsyncResult* result, gpointer self);
  static void onUser(GObject* source, GAsyncResult* result, gpointer self);
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                       GVariant* parameters, gpointer self);

  void callManager(const char* method, GVariant* parameters, const GVariantType* reply, GAsyncReadyCallback done);
  void findSessionById();
  void findUserDisplaySession();
  void watchSession(const std::string& path);

  std::function<void()> onLock_;
  GObjectPtr<GCancellable> cancel_;
  GObjectPtr<GDBusConnection> bus_;
  guint sleepSubscription_ = 0;
  guint lockSubscription_ = 0;
};

}  // namespace tarsel
