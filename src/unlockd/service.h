// The unlock service on the system bus: for the calling user, a fingerprint verification
// through fprintd, whose results go to the caller alone, and on a match the work with the
// caller's TPM key (a new key, or one key agreement), whose result goes through the socket
// the caller passed. The user's secret and the TPM never leave the service.
#pragma once

#include "common/glib_ptr.h"
#include "unlockd/admission.h"
#include "unlockd/flood_filter.h"
#include "unlockd/reader_turns.h"
#include "unlockd/secret_store.h"
#include "unlockd/tpm_key.h"

#include <gio/gio.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace tarsel::unlock {

struct ServiceOptions {
  std::string stateDir = "/var/lib/tarsel-wallet";
  std::string tcti = TpmKeyStore::kDefaultTcti;  // never taken from a caller
  unsigned timeLimitSeconds = 60;  // a verification running longer ends
  unsigned maxVerifications = 32;  // of all users together, waiting for the reader or not
  unsigned readerGapMs = 2000;     // the reader is left free this long after each verification
  AdmissionLimits admission;
  FloodLimits flood;
};

class Verification;
class KeyWork;

class Service {
 public:
  Service(GDBusConnection* connection, ServiceOptions options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Exports the object; false with `why` when that fails.
  bool exportObject(std::string& why);
  bool idle() const noexcept { return byId_.empty() && admission_.idle(); }

 private:
  friend class Verification;
  static void onMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  void verify(GDBusMethodInvocation* invocation, GVariant* parameters);
  void createKey(GDBusMethodInvocation* invocation, GVariant* parameters);
  void open(GDBusMethodInvocation* invocation, GVariant* parameters);
  // What a call asks for, its arguments checked; the channel is taken once it is admitted.
  struct Request {
    guint32 tries = 0;
    gint32 channel = -1;  // index into the call's descriptors; -1: no key work
    std::unique_ptr<KeyWork> work;
  };
  // Where every verification is admitted: the caller's uid from the bus, polkit, the
  // cool-down (all asynchronous), then the service's own limits and the reader's turn.
  void admit(GDBusMethodInvocation* invocation, Request request);
  void admitted(GDBusMethodInvocation* invocation, uid_t uid, Request request);
  void cancel(GDBusMethodInvocation* invocation, GVariant* parameters);
  void ended(Verification& v);

  GObjectPtr<GDBusConnection> connection_;
  ServiceOptions options_;
  FloodFilter filter_;
  Admission admission_;
  ReaderTurns turns_;
  SecretStore store_;
  TpmKeyStore tpm_;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Verification>> byId_;
  std::map<uid_t, std::uint64_t> byUser_;
};

}  // namespace tarsel::unlock
