/*
 * Keeps a signal handler id beside a weak reference to its instance. Moving hands both over and
 * leaves the source empty, and disconnect checks that the instance still lives before it removes
 * the handler.
 */
#include "common/signal_connection.h"

#include <utility>

namespace tarsel {

SignalConnection::SignalConnection() noexcept { g_weak_ref_init(&instance_, nullptr); }

SignalConnection::SignalConnection(gpointer instance, gulong id) noexcept : id_(id) {
  g_weak_ref_init(&instance_, id != 0 ? instance : nullptr);
}

SignalConnection::SignalConnection(SignalConnection&& other) noexcept : SignalConnection() { *this = std::move(other); }

SignalConnection& SignalConnection::operator=(SignalConnection&& other) noexcept {
  if (this == &other) return *this;
  disconnect();
  // g_weak_ref_get returns a strong reference or null, which is dropped once the weak reference
  // has been set.
  gpointer instance = g_weak_ref_get(&other.instance_);
  g_weak_ref_set(&instance_, instance);
  if (instance != nullptr) g_object_unref(instance);
  id_ = std::exchange(other.id_, 0);
  g_weak_ref_set(&other.instance_, nullptr);
  return *this;
}

SignalConnection::~SignalConnection() {
  disconnect();
  g_weak_ref_clear(&instance_);
}

void SignalConnection::disconnect() noexcept {
  if (id_ == 0) return;
  const gulong id = std::exchange(id_, 0);
  gpointer instance = g_weak_ref_get(&instance_);
  g_weak_ref_set(&instance_, nullptr);
  if (instance == nullptr) return;  // gone first, and its handlers with it
  // The handler may already have been removed by other means, and disconnecting an unknown id
  // makes GLib warn.
  if (g_signal_handler_is_connected(instance, id)) g_signal_handler_disconnect(instance, id);
  g_object_unref(instance);
}

}  // namespace tarsel
