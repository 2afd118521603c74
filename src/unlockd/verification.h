// One verification for one caller, as a state machine over fprintd's device calls.
#pragma once

#include "unlockd/bus.h"
#include "unlockd/key_work.h"

#include <glib.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarsel::unlock {

class Service;

// One verification for one caller, as a state machine over the device calls, and what is
// done with the caller's device key on a match (`work`: none for a plain match). At most one
// call to fprintd is out at a time; an outcome that is reached meanwhile (a cancel, the
// caller leaving, the time limit) is acted on when that call returns. Every way out goes
// through VerifyStop (when verifying) and Release (when claimed), unless the device or the
// daemon is gone, before VerifyEnded is sent.
class Verification : public std::enable_shared_from_this<Verification> {
 public:
  enum class Stage {
    waiting,     // admitted, waiting for the reader's turn
    resolving,   // asking the bus for fprintd and fprintd for its default device
    claiming,    // Claim out
    listing,     // claimed, ListEnrolledFingers out (the key's auth depends on them)
    starting,    // claimed, VerifyStart out
    verifying,   // claimed, verify running: results are acted on only here
    restarting,  // claimed, VerifyStop out, VerifyStart next
    stopping,    // claimed, VerifyStop out, Release next
    releasing,   // Release out
    ended,
  };

  // fd: the caller's channel for the key work's result (owned; -1 without work).
  Verification(Service& service, std::uint64_t id, uid_t uid, std::string user, std::string caller, int fd,
               unsigned tries, std::unique_ptr<KeyWork> work);
  Verification(const Verification&) = delete;
  Verification& operator=(const Verification&) = delete;
  ~Verification();

  std::uint64_t id() const noexcept { return id_; }
  uid_t uid() const noexcept { return uid_; }
  const std::string& caller() const noexcept { return caller_; }
  // Whether it claimed the reader, and whether a finger was on it meanwhile.
  bool heldReader() const noexcept { return heldReader_; }
  bool fingerResult() const noexcept { return fingerResult_; }

  // From its admission on, the caller leaving the bus ends it, waiting for its turn or not.
  void watchCaller();
  // Its turn at the reader.
  void start();
  // Cancel, the caller leaving, the time limit: the verification ends with this failure.
  void stop(Failure failure) { finish(std::move(failure)); }
  // The time limit's timer fired.
  void timedOut();

 private:
  using Reply = void (Verification::*)(sd_bus_message* reply, const BusFailure& failure);

  sd_bus* bus() const;
  void callerLeft();
  void finish(std::optional<Failure> failure);
  void proceed();
  std::optional<Failure> handOver();
  void end();
  void emitStatus(std::string_view result, bool done);
  void closeFd();

  void onActivated(sd_bus_message* reply, const BusFailure& failure);
  void onOwner(sd_bus_message* reply, const BusFailure& failure);
  void onDevice(sd_bus_message* reply, const BusFailure& failure);
  void onOwedRelease(sd_bus_message* reply, const BusFailure& failure);
  void claim();
  void onClaimed(sd_bus_message* reply, const BusFailure& failure);
  void onFingers(sd_bus_message* reply, const BusFailure& failure);
  void startVerify();
  void onStarted(sd_bus_message* reply, const BusFailure& failure);
  void proceedClaimedOnly();
  void onRestartStopped(sd_bus_message* reply, const BusFailure& failure);
  void onStopped(sd_bus_message* reply, const BusFailure& failure);
  void onReleased(sd_bus_message* reply, const BusFailure& failure);
  void finishClaimed(Failure failure);
  void onResult(std::string_view result, bool done);
  void restart();
  void gone();
  void watchFailed();
  Failure mapError(const BusFailure& failure) const;
  bool isGone(const BusFailure& failure) const;

  void deviceCall(const char* method, const char* argument, Reply then);
  void busCall(MessagePtr call, Reply then);

  Service& service_;
  const std::uint64_t id_;
  const uid_t uid_;
  const std::string user_;
  const std::string caller_;
  int fd_;
  unsigned triesLeft_;
  std::unique_ptr<KeyWork> work_;

  Stage stage_ = Stage::waiting;
  bool deviceGone_ = false;
  bool callerGone_ = false;
  bool heldReader_ = false;
  bool fingerResult_ = false;
  // Set once: none inside means matched.
  std::optional<std::optional<Failure>> outcome_;
  std::string fprintdOwner_;
  std::string device_;
  SlotPtr call_;  // the one call out, if any
  SlotPtr statusMatch_;
  SlotPtr ownerMatch_;
  SlotPtr callerMatch_;
  SlotPtr callerCheck_;
  guint timeLimit_ = 0;
};

}  // namespace tarsel::unlock
