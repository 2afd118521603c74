/*
 * Decides asynchronously whether a bus caller may start a verification, in steps chained through
 * callbacks. admit asks the bus for the caller's uid. onCredentials takes one polkit place per uid
 * and asks polkit. onVerdict applies the cool-down kept in records_ and hands the call on. Each
 * pending step lives in checks_, and done removes it on every outcome; ended feeds records_ from
 * how verifications finished.
 */
#include "unlockd/admission.h"

#include "unlockd/polkit_check.h"

#include <string>
#include <utility>

namespace tarsel::unlock {

namespace {

// sd-bus time-outs are in microseconds, so this gives the credentials question 25 s.
constexpr std::uint64_t kBusTimeoutUsec = 25'000'000;

}  // namespace

Admission::Admission(sd_bus* bus, AdmissionLimits limits) : bus_(bus), limits_(limits) {}

void Admission::admit(Call call, Admitted admitted) {
  const std::string sender(call.sender());
  // Unique connection names start with ':'; a call without one is refused before anything is held
  // for it.
  if (sender.empty() || sender[0] != ':') return call.refuse(Error::failed, "no caller");
  // A std::list keeps each check's iterator valid while other checks are added or erased, so the
  // callbacks can capture it.
  checks_.push_front(Check{std::move(call), std::move(admitted), 0, false, nullptr});
  const CheckIt check = checks_.begin();
  // Who is asking is what the bus says about the calling connection, nothing else.
  MessagePtr ask = newCall(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixUser");
  if (ask && sd_bus_message_append(ask.get(), "s", sender.c_str()) < 0) ask.reset();
  // On a failed reply the lambda gets a null reply, which onCredentials refuses; a null ask makes
  // callAsync return null, which is handled below.
  check->slot = callAsync(bus_, ask.get(), kBusTimeoutUsec,
                          [this, check](sd_bus_message* reply, const BusFailure&) { onCredentials(check, reply); });
  if (!check->slot) {
    check->call.refuse(Error::failed, "the bus could not be asked who is calling");
    done(check);
  }
}

void Admission::onCredentials(CheckIt check, sd_bus_message* reply) {
  std::uint32_t uid = 0;
  if (reply == nullptr || sd_bus_message_read(reply, "u", &uid) < 0) {
    check->call.refuse(Error::failed, "the bus did not say who is calling");
    return done(check);
  }
  check->uid = uid;
  if (!asking_.insert(uid).second) {
    check->call.refuse(Error::busy, "a check for this user is already under way");
    return done(check);
  }
  check->asking = true;
  const std::string sender(check->call.sender());
  check->slot = checkAuthorization(bus_, sender.c_str(), [this, check](const PolkitVerdict& verdict) {
    onVerdict(check, verdict.authorized, verdict.why);
  });
  if (!check->slot) onVerdict(check, false, "polkit could not be asked");
}

void Admission::onVerdict(CheckIt check, bool authorized, const std::string& why) {
  asking_.erase(check->uid);
  check->asking = false;
  if (!authorized) {
    check->call.refuse(Error::notAuthorized, why);
    return done(check);
  }
  const auto it = records_.find(check->uid);
  const gint64 now = g_get_monotonic_time();
  if (it != records_.end() && it->second.coolUntil > now) {
    // Rounds up to whole seconds: 1,500,000 µs left gives (1,500,000 + 999,999) / 1,000,000 = 2 s.
    const gint64 left = (it->second.coolUntil - now + G_USEC_PER_SEC - 1) / G_USEC_PER_SEC;
    check->call.refuse(Error::rateLimited, "too many verifications were left without a finger; try again in " +
                                               std::to_string(left) + " s");
    return done(check);
  }
  // The call and the callback are moved out before done erases the check that holds them.
  Admitted admitted = std::move(check->admitted);
  Call call = std::move(check->call);
  const uid_t uid = check->uid;
  done(check);
  admitted(std::move(call), uid);
}

void Admission::done(CheckIt check) {
  if (check->asking) asking_.erase(check->uid);
  // Runs inside the slot's own callback: sd-bus keeps the slot until that returns.
  checks_.erase(check);
}

void Admission::ended(uid_t uid, bool heldReader, bool fingerResult) {
  if (fingerResult) {
    records_.erase(uid);
    return;
  }
  if (!heldReader) return;
  Record& record = records_[uid];
  // With the default limit of 3, the third abandoned verification in a row starts the cool-down
  // and restarts the count.
  if (++record.abandoned < limits_.abandonedInARow) return;
  record.abandoned = 0;
  record.coolUntil = g_get_monotonic_time() + static_cast<gint64>(limits_.coolDownSeconds) * G_USEC_PER_SEC;
}

}  // namespace tarsel::unlock
