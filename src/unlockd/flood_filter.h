// A filter on the service's bus connection that drops a flood of calls before it costs the
// service memory or descriptors. GLib's D-Bus thread reads every message, with the
// descriptors it carries, before any handler runs; this filter runs in that thread, right
// after the read, so a dropped message is freed (and its descriptors closed) at once
// instead of waiting in the main loop's queue.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <string_view>

namespace tarsel::unlock {

// The descriptors each of the service's methods takes. A call to any other method, or to
// another object or interface, may carry none.
struct MethodFds {
  std::string_view method;
  unsigned fds;
};
inline constexpr MethodFds kMethodFds[] = {
    {"Verify", 0},
    {"CreateKey", 1},
    {"Open", 1},
    {"Cancel", 0},
};

struct FloodLimits {
  unsigned perCaller = 8;           // calls of one connection received and not yet done with
  unsigned total = 64;              // of all connections together: well under the bus's
                                    // pending replies per connection (128), which the
                                    // service's own calls to the bus, polkit and fprintd need
  std::size_t maxBody = 64 * 1024;  // bytes of a call's arguments; the methods take a few
};

class FloodFilter {
 public:
  FloodFilter(GDBusConnection* connection, FloodLimits limits);
  FloodFilter(const FloodFilter&) = delete;
  FloodFilter& operator=(const FloodFilter&) = delete;
  ~FloodFilter();

 private:
  struct State;
  GDBusConnection* connection_;
  guint id_ = 0;
};

}  // namespace tarsel::unlock
