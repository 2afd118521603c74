// Who may start a verification, and when. The caller is the uid the bus reports for the
// calling connection; polkit must allow it; and a user who keeps leaving verifications
// without a finger on the reader waits out a cool-down. Everything is asked asynchronously:
// the main loop never waits on the bus, so a flood of calls cannot starve other users.
#pragma once

#include "common/glib_ptr.h"

#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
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
  using Admitted = std::function<void(GDBusMethodInvocation* invocation, uid_t uid)>;

  Admission(GDBusConnection* connection, AdmissionLimits limits);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  // Checks still out are cancelled: their callers get no answer and `admitted` never runs.
  ~Admission();

  // Calls `admitted` with the caller's uid once it may start a verification; otherwise
  // answers the invocation with the error that says why (NotAuthorized, RateLimited,
  // Failed). Takes a reference to the invocation for as long as it needs it.
  void admit(GDBusMethodInvocation* invocation, Admitted admitted);

  // How a verification of `uid` ended: whether it held the reader, and whether the reader
  // gave any finger result meanwhile.
  void ended(uid_t uid, bool heldReader, bool fingerResult);

  // Whether no check is out (a caller is waiting for its answer otherwise).
  bool idle() const noexcept { return inFlight_.use_count() == 1; }

 private:
  struct Check;
  struct Record {
    unsigned abandoned = 0;
    gint64 coolUntil = 0;  // monotonic, microseconds
  };
  static void onCredentials(GObject* source, GAsyncResult* result, gpointer data);
  void authorized(std::unique_ptr<Check> check);

  GObjectPtr<GDBusConnection> connection_;
  AdmissionLimits limits_;
  GObjectPtr<GCancellable> cancellable_;
  std::map<uid_t, Record> records_;
  // Users whose polkit check is out: one at a time each, so that a user calling from many
  // connections cannot fill the service's pending replies with checks of its own.
  std::set<uid_t> asking_;
  // Each check out holds a copy.
  std::shared_ptr<int> inFlight_ = std::make_shared<int>(0);
};

}  // namespace tarsel::unlock
