#include "unlockd/flood_filter.h"

#include "common/unlock_interface.h"

#include <gio/gunixfdlist.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarsel::unlock {

// Shared between the D-Bus thread, which counts a call in when it arrives, and whichever
// thread frees that call's message, which counts it out.
struct FloodFilter::State : std::enable_shared_from_this<FloodFilter::State> {
  explicit State(FloodLimits l) : limits(l) {}

  const FloodLimits limits;
  std::atomic<unsigned> total{0};
  std::mutex lock;  // held for a map lookup, nothing else
  std::unordered_map<std::string, unsigned> perCaller;

  // Whether an incoming message may go on to the main loop.
  bool admit(GDBusMessage* message) {
    const GDBusMessageType type = g_dbus_message_get_message_type(message);
    const unsigned fds = carriedFds(message);
    // The service takes descriptors in method calls only; signals and replies carry none.
    if (type != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return fds == 0;
    const char* sender = g_dbus_message_get_sender(message);
    if (sender == nullptr) return false;
    if (fds > allowedFds(message)) return false;
    GVariant* body = g_dbus_message_get_body(message);
    if (body != nullptr && g_variant_get_size(body) > limits.maxBody) return false;

    if (total.fetch_add(1, std::memory_order_relaxed) >= limits.total) {
      total.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    const std::lock_guard<std::mutex> held(lock);
    unsigned& mine = perCaller[sender];
    if (mine >= limits.perCaller) {
      total.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    ++mine;
    // A call is pending for as long as its message lives: until it has been answered (or
    // dropped unanswered, when it wants no answer) and every reference is gone.
    g_object_set_data_full(G_OBJECT(message), "tarsel-pending-call",
                           std::make_unique<Pending>(Pending{shared_from_this(), sender}).release(), &Pending::release);
    return true;
  }

  struct Pending {
    std::shared_ptr<State> state;
    std::string sender;

    static void release(gpointer data) {
      const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
      State& s = *pending->state;
      const std::lock_guard<std::mutex> held(s.lock);
      const auto it = s.perCaller.find(pending->sender);
      if (it != s.perCaller.end() && --it->second == 0) s.perCaller.erase(it);
      s.total.fetch_sub(1, std::memory_order_relaxed);
    }
  };

  // The count in the header, or what arrived if that is more: neither is touched.
  static unsigned carriedFds(GDBusMessage* message) {
    unsigned fds = g_dbus_message_get_num_unix_fds(message);
    if (GUnixFDList* list = g_dbus_message_get_unix_fd_list(message)) {
      fds = std::max(fds, static_cast<unsigned>(std::max(g_unix_fd_list_get_length(list), 0)));
    }
    return fds;
  }

  static unsigned allowedFds(GDBusMessage* message) {
    const char* path = g_dbus_message_get_path(message);
    const char* interface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    if (path == nullptr || member == nullptr || std::strcmp(path, kObjectPath) != 0) return 0;
    // A call may leave the interface out; the service's own is then the one it reaches.
    if (interface != nullptr && std::strcmp(interface, kInterface) != 0) return 0;
    for (const auto& row : kMethodFds) {
      if (row.method == member) return row.fds;
    }
    return 0;
  }
};

FloodFilter::FloodFilter(GDBusConnection* connection, FloodLimits limits) : connection_(connection) {
  using StateRef = std::shared_ptr<State>;
  auto state = std::make_unique<StateRef>(std::make_shared<State>(limits));
  id_ = g_dbus_connection_add_filter(
      connection_,
      [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
        if (incoming == FALSE) return message;
        if ((*static_cast<StateRef*>(data))->admit(message)) return message;
        // Dropped: freeing the message closes the descriptors it brought.
        g_object_unref(message);
        return nullptr;
      },
      state.release(), [](gpointer data) { std::unique_ptr<StateRef> owned(static_cast<StateRef*>(data)); });
}

FloodFilter::~FloodFilter() {
  // The filter's hold on the state is dropped by GLib once the D-Bus thread can no longer
  // be running it; messages still alive hold theirs.
  if (id_ != 0) g_dbus_connection_remove_filter(connection_, id_);
}

}  // namespace tarsel::unlock
