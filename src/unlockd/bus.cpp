/*
 * Wraps sd-bus asynchronous calls and match rules so that each callback lives on the heap, is
 * owned by its slot through a destroy callback, and is deleted when the slot is freed. It also
 * drives the connection from the GLib main loop through a custom GSource. prepare turns the poll
 * events and deadline sd-bus wants into the fd condition and poll timeout, check says whether the
 * fd fired or the deadline passed, and dispatch processes one step. When processing fails on a
 * closed connection, the source stops watching and reports the loss once.
 */
#include "unlockd/bus.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tarsel::unlock {

namespace {

BusFailure failureOf(sd_bus_message* reply) {
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  // An error reply without a name is reported as a generic failure, so the handler still sees a
  // named error.
  if (error == nullptr || error->name == nullptr) return BusFailure{"org.freedesktop.DBus.Error.Failed", "no reply"};
  return BusFailure{error->name, error->message != nullptr ? error->message : ""};
}

// Takes the handler back into a unique_ptr so that it is deleted when sd-bus frees the slot.
void deleteHandler(void* data) { std::unique_ptr<ReplyHandler> owned(static_cast<ReplyHandler*>(data)); }

int onReply(sd_bus_message* reply, void* data, sd_bus_error*) {
  // The slot holds the handler until after this returns, even when the handler drops the
  // slot.
  const ReplyHandler& done = *static_cast<ReplyHandler*>(data);
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    done(nullptr, failureOf(reply));
  } else {
    done(reply, BusFailure{});
  }
  return 0;
}

struct MatchHandlers {
  std::string sender;
  std::function<void(sd_bus_message*)> onSignal;
  std::function<void(bool)> onInstalled;
};

void deleteMatch(void* data) { std::unique_ptr<MatchHandlers> owned(static_cast<MatchHandlers*>(data)); }

int onMatch(sd_bus_message* message, void* data, sd_bus_error*) {
  const auto& handlers = *static_cast<MatchHandlers*>(data);
  const char* sender = sd_bus_message_get_sender(message);
  // Only messages whose sender equals the recorded name exactly go on; messages without a sender
  // are dropped.
  if (sender != nullptr && handlers.sender == sender) handlers.onSignal(message);
  return 0;
}

int onMatchInstalled(sd_bus_message* reply, void* data, sd_bus_error*) {
  static_cast<MatchHandlers*>(data)->onInstalled(!sd_bus_message_is_method_error(reply, nullptr));
  return 0;
}

}  // namespace

MessagePtr newCall(sd_bus* bus, const char* destination, const char* path, const char* interface,
                   const char* member) {
  sd_bus_message* call = nullptr;
  if (sd_bus_message_new_method_call(bus, &call, destination, path, interface, member) < 0) return nullptr;
  return MessagePtr(call);
}

SlotPtr callAsync(sd_bus* bus, sd_bus_message* call, std::uint64_t timeoutUsec, ReplyHandler done) {
  auto handler = std::make_unique<ReplyHandler>(std::move(done));
  sd_bus_slot* slot = nullptr;
  // A null call takes the same path as a failed send: the handler is freed on return and never
  // runs.
  const int r = call != nullptr ? sd_bus_call_async(bus, &slot, call, onReply, handler.get(), timeoutUsec) : -EINVAL;
  if (r < 0) return nullptr;
  // Ownership passes to the slot only after the send succeeded, through the destroy callback, and
  // only then does the unique_ptr let go.
  sd_bus_slot_set_destroy_callback(slot, deleteHandler);
  handler.release();
  return SlotPtr(slot);
}

SlotPtr addMatch(sd_bus* bus, const std::string& rule, std::string sender,
                 std::function<void(sd_bus_message*)> onSignal, std::function<void(bool installed)> onInstalled) {
  auto handlers =
      std::make_unique<MatchHandlers>(MatchHandlers{std::move(sender), std::move(onSignal), std::move(onInstalled)});
  sd_bus_slot* slot = nullptr;
  if (sd_bus_add_match_async(bus, &slot, rule.c_str(), onMatch, onMatchInstalled, handlers.get()) < 0) {
    return nullptr;
  }
  sd_bus_slot_set_destroy_callback(slot, deleteMatch);
  handlers.release();
  return SlotPtr(slot);
}

// base must come first: g_source_new allocates sizeof(Source), and the callbacks cast the GSource
// back.
struct BusSource::Source {
  GSource base;
  sd_bus* bus;
  gpointer tag;
  BusSource* owner;
  bool ended;
};

gboolean BusSource::prepare(GSource* source, gint* timeout) {
  auto* s = reinterpret_cast<Source*>(source);
  *timeout = -1;
  if (s->ended) return FALSE;
  const int events = sd_bus_get_events(s->bus);
  guint condition = 0;
  if (events > 0) {
    if ((events & POLLIN) != 0) condition |= G_IO_IN;
    if ((events & POLLOUT) != 0) condition |= G_IO_OUT;
  }
  g_source_modify_unix_fd(source, s->tag, static_cast<GIOCondition>(condition));
  std::uint64_t until = 0;
  if (sd_bus_get_timeout(s->bus, &until) > 0 && until != UINT64_MAX) {
    // Both count CLOCK_MONOTONIC in microseconds.
    const std::int64_t now = g_get_monotonic_time();
    if (static_cast<std::int64_t>(until) <= now) {
      *timeout = 0;
      return TRUE;
    }
    // Rounds up so the loop does not wake before the deadline: 1,500 µs left gives (1,500 + 999) /
    // 1,000 = 2 ms, capped at G_MAXINT.
    const std::uint64_t ms = (until - static_cast<std::uint64_t>(now) + 999) / 1000;
    *timeout = ms > G_MAXINT ? G_MAXINT : static_cast<gint>(ms);
  }
  return FALSE;
}

gboolean BusSource::check(GSource* source) {
  auto* s = reinterpret_cast<Source*>(source);
  if (s->ended) return FALSE;
  // Any condition returned for the fd makes the source ready; otherwise only a deadline that has
  // already passed does.
  if (g_source_query_unix_fd(source, s->tag) != 0) return TRUE;
  std::uint64_t until = 0;
  return sd_bus_get_timeout(s->bus, &until) > 0 && until != UINT64_MAX &&
         static_cast<std::int64_t>(until) <= g_get_monotonic_time();
}

gboolean BusSource::dispatch(GSource* source, GSourceFunc, gpointer) {
  auto* s = reinterpret_cast<Source*>(source);
  // One message (or one step of the connection's own work) per dispatch; if there may be
  // more, the source is ready again at once, after the other sources had their turn.
  const int r = sd_bus_process(s->bus, nullptr);
  // A positive result means work was done and more may be waiting, so ready time 0 dispatches
  // again on the next iteration; otherwise the ready time is cleared.
  g_source_set_ready_time(source, r > 0 ? 0 : -1);
  // ended makes this branch run once: the fd watch and the ready time are cleared, prepare and
  // check then report nothing, and lost_ is called a single time.
  if (r < 0 && sd_bus_is_open(s->bus) <= 0 && !s->ended) {
    s->ended = true;
    g_source_set_ready_time(source, -1);
    g_source_modify_unix_fd(source, s->tag, static_cast<GIOCondition>(0));
    s->owner->lost_();
  } else if (r < 0) {
    std::fprintf(stderr, "tarsel-wallet-unlockd: bus: %s\n", std::strerror(-r));
  }
  return G_SOURCE_CONTINUE;
}

BusSource::BusSource(sd_bus* bus, std::function<void()> lost) : lost_(std::move(lost)) {
  static GSourceFuncs funcs = {prepare, check, dispatch, nullptr, nullptr, nullptr};
  source_ = g_source_new(&funcs, sizeof(Source));
  auto* s = reinterpret_cast<Source*>(source_);
  s->bus = bus;
  s->owner = this;
  s->ended = false;
  // The watch starts at G_IO_IN; prepare sets the conditions sd-bus wants before each poll.
  s->tag = g_source_add_unix_fd(source_, sd_bus_get_fd(bus), G_IO_IN);
  // Messages read during start-up may already be queued.
  g_source_set_ready_time(source_, 0);
  g_source_attach(source_, nullptr);
}

// Destroying detaches the source from its context; unref drops the reference taken by
// g_source_new.
BusSource::~BusSource() {
  g_source_destroy(source_);
  g_source_unref(source_);
}

}  // namespace tarsel::unlock
