/*
 * Builds one CheckAuthorization call asking polkit whether the caller's unique bus name may use
 * the service's action, sends it without blocking, and turns whatever comes back into a
 * PolkitVerdict for `done`. A missing reply, a reply that cannot be read, or a refusal all become
 * a verdict that is not authorized, each with its own reason.
 */
#include "unlockd/polkit_check.h"

#include <utility>

namespace tarsel::unlock {

namespace {

// polkit asks nobody for a password on the service's behalf: the action is a plain yes
// for an active local session and a no for everything else.
constexpr std::uint32_t kNoInteraction = 0;
// 25 s, written in microseconds.
constexpr std::uint64_t kTimeoutUsec = 25'000'000;

}  // namespace

SlotPtr checkAuthorization(sd_bus* bus, const char* caller, std::function<void(PolkitVerdict)> done) {
  MessagePtr call = newCall(bus, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                            "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
  // Subject ("system-bus-name", {"name": caller}), then the action, empty details, interaction
  // flags 0 and an empty cancellation id.
  if (call && sd_bus_message_append(call.get(), "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s", caller,
                                    kPolkitAction, 0, kNoInteraction, "") < 0) {
    // A failed append drops the half-filled message.
    call.reset();
  }
  return callAsync(bus, call.get(), kTimeoutUsec,
                   [done = std::move(done)](sd_bus_message* reply, const BusFailure& failure) {
                     if (reply == nullptr) {
                       return done(PolkitVerdict{false, "polkit could not be asked: " + failure.message});
                     }
                     int authorized = 0;
                     int challenge = 0;
                     // The reply struct holds is_authorized, is_challenge and details; only the
                     // first decides, so a challenge alone is a refusal.
                     if (sd_bus_message_enter_container(reply, 'r', "bba{ss}") < 0 ||
                         sd_bus_message_read(reply, "bb", &authorized, &challenge) < 0) {
                       return done(PolkitVerdict{false, "polkit gave no verdict"});
                     }
                     if (authorized != 0) return done(PolkitVerdict{true, {}});
                     done(PolkitVerdict{false, "polkit does not allow this user to use the fingerprint reader here"});
                   });
}

}  // namespace tarsel::unlock
