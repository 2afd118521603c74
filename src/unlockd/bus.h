// The service's side of the system bus, on sd-bus: RAII for its objects, asynchronous calls
// and matches whose callbacks are owned by their slot, and the source that runs the
// connection on the GLib main loop. sd-bus reads one message at a time into one buffer of
// its announced size and parses a body only as it is read, so what a caller sends costs
// the service that buffer until the message has been dispatched, nothing more.
#pragma once

#include <glib.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarsel::unlock {

struct BusUnref {
  void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;

struct MessageUnref {
  void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// A slot is what ends an asynchronous call or a match: dropping it drops the callback.
struct SlotUnref {
  void operator()(sd_bus_slot* slot) const noexcept { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

inline MessagePtr retain(sd_bus_message* message) { return MessagePtr(sd_bus_message_ref(message)); }

// A method error's name and message, or empty when a call's reply is not an error.
struct BusFailure {
  std::string name;
  std::string message;
  explicit operator bool() const noexcept { return !name.empty(); }
};

// The reply of an asynchronous call: `reply` is the method return, or null with `failure`
// set (an error reply, the time-out or the connection's end).
using ReplyHandler = std::function<void(sd_bus_message* reply, const BusFailure& failure)>;

// A new method call to `destination`; null when it cannot be made.
MessagePtr newCall(sd_bus* bus, const char* destination, const char* path, const char* interface,
                   const char* member);

// Sends `call` and runs `done` with its reply, unless the returned slot is dropped first.
// Null when the call could not be sent (or `call` is null): `done` then never runs.
SlotPtr callAsync(sd_bus* bus, sd_bus_message* call, std::uint64_t timeoutUsec, ReplyHandler done);

// A match rule installed without waiting: `onSignal` runs for each matching message sent by
// `sender` (a unique name, or the bus itself, "org.freedesktop.DBus"), `onInstalled` once the
// bus has answered (false: it refused, and the match is dead). Null when the rule could not
// be sent: neither then runs.
// The sender is checked here, not left to the rule: sd-bus does not hold a well-known
// name in a rule against a message itself, and a signal addressed to the service reaches it
// whatever its rules say, so anyone could otherwise play the bus.
SlotPtr addMatch(sd_bus* bus, const std::string& rule, std::string sender,
                 std::function<void(sd_bus_message*)> onSignal, std::function<void(bool installed)> onInstalled);

// The runs of sd-bus on the default GLib main context: one message per dispatch, so that a
// flood of messages does not starve timers; `lost` runs once when the connection ends.
class BusSource {
 public:
  BusSource(sd_bus* bus, std::function<void()> lost);
  BusSource(const BusSource&) = delete;
  BusSource& operator=(const BusSource&) = delete;
  ~BusSource();

 private:
  struct Source;
  static gboolean prepare(GSource* source, gint* timeout);
  static gboolean check(GSource* source);
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer);
  std::function<void()> lost_;
  GSource* source_ = nullptr;
};

}  // namespace tarsel::unlock
