// Who may start a verification, and when. The caller is the uid the bus reports for the
// calling connection; polkit must allow it; and a user who keeps leaving verifications
// without a finger on the reader waits out a cool-down. Everything is asked asynchronously:
// the main loop never waits on the bus, so a flood of calls cannot starve other users.
#pragma once

#include "unlockd/bus.h"
#include "unlockd/flood_filter.h"

#include <glib.h>
#include <sys/types.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>

namespace tarsel::unlock {

struct AdmissionLimits {
  unsigned abandonedInARow = 3;  // verifications ended without a finger result, then ...
  unsigned coolDownSeconds = 60;  // ... this long before that user may start another
};

class Admission {
 public:
  using Admitted = std::function<void(Call call, uid_t uid)>;

  Admission(sd_bus* bus, AdmissionLimits limits);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  // Checks still out are dropped: their callers get no answer and `admitted` never runs.
  ~Admission() = default;

  // Calls `admitted` with the caller's uid once it may start a verification; otherwise
  // answers the call with the error that says why (NotAuthorized, RateLimited, Busy,
  // Failed).
  void admit(Call call, Admitted admitted);

  // How a verification of `uid` ended: whether it held the reader, and whether the reader
  // gave any finger result meanwhile.
  void ended(uid_t uid, bool heldReader, bool fingerResult);

  // Whether no check is out (a caller is waiting for its answer otherwise).
  bool idle() const noexcept { return checks_.empty(); }

 private:
  struct Check {
    Call call;
    Admitted admitted;
    uid_t uid = 0;
    bool asking = false;  // holds the user's place in asking_
    SlotPtr slot;         // the call to the bus or polkit that is out
  };
  using CheckIt = std::list<Check>::iterator;
  void onCredentials(CheckIt check, sd_bus_message* reply);
  void onVerdict(CheckIt check, bool authorized, const std::string& why);
  void done(CheckIt check);

  sd_bus* bus_;
  AdmissionLimits limits_;
  struct Record {
    unsigned abandoned = 0;
    gint64 coolUntil = 0;  // monotonic, microseconds
  };
  std::map<uid_t, Record> records_;
  // Users whose polkit check is out: one at a time each, so that a user calling from many
  // connections cannot fill the service's pending replies with checks of its own.
  std::set<uid_t> asking_;
  std::list<Check> checks_;
};

}  // namespace tarsel::unlock
