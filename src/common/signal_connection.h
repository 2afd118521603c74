// Owns one signal handler by its id: resetting or destroying the holder disconnects it, so
// no callback outlives its owner. An instance that went first is noticed (a weak reference)
// and left alone.
#pragma once

#include <glib-object.h>

namespace tarsel {

class SignalConnection {
 public:
  SignalConnection() noexcept;
  // Takes over a handler made with g_signal_connect and the like on `instance`.
  SignalConnection(gpointer instance, gulong id) noexcept;
  SignalConnection(SignalConnection&& other) noexcept;
  SignalConnection& operator=(SignalConnection&& other) noexcept;
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  ~SignalConnection();

  void disconnect() noexcept;
  bool connected() const noexcept { return id_ != 0; }

 private:
  GWeakRef instance_;
  gulong id_ = 0;
};

// g_signal_connect whose handler is held.
inline SignalConnection connectSignal(gpointer instance, const char* signal, GCallback handler, gpointer data) {
  return SignalConnection(instance, g_signal_connect(instance, signal, handler, data));
}

}  // namespace tarsel
