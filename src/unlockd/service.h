// The unlock service on the system bus: for the calling user, a fingerprint verification
// through fprintd, whose results go to the caller alone, and on a match the work with the
// caller's TPM key (a new key, or one key agreement), whose result goes through the socket
// the caller passed. The user's secret and the TPM never leave the service.
#pragma once

#include "unlockd/admission.h"
#include "unlockd/bus.h"
#include "unlockd/flood_filter.h"
#include "unlockd/reader_turns.h"
#include "unlockd/secret_store.h"
#include "unlockd/tpm_key.h"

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
  Service(sd_bus* bus, ServiceOptions options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Exports the object; false with `why` when that fails.
  bool exportObject(std::string& why);
  bool idle() const noexcept { return byId_.empty() && admission_.idle(); }

 private:
  friend class Verification;
  static const sd_bus_vtable kVtable[];
  static int onVerify(sd_bus_message* message, void* self, sd_bus_error*);
  static int onCreateKey(sd_bus_message* message, void* self, sd_bus_error*);
  static int onOpen(sd_bus_message* message, void* self, sd_bus_error*);
  static int onCancel(sd_bus_message* message, void* self, sd_bus_error*);
  // What a call asks for, its arguments checked; the channel is taken once it is admitted.
  struct Request {
    std::uint32_t tries = 0;
    int channel = -1;  // the call's own descriptor, valid while it is held; -1: no key work
    std::unique_ptr<KeyWork> work;
  };
  // Where every verification is admitted: the caller's uid from the bus, polkit, the
  // cool-down (all asynchronous), then the service's own limits and the reader's turn.
  void admit(Call call, Request request);
  void admitted(Call call, uid_t uid, Request request);
  void ended(Verification& v);

  sd_bus* bus_;
  ServiceOptions options_;
  FloodFilter filter_;
  Admission admission_;
  ReaderTurns turns_;
  SecretStore store_;
  TpmKeyStore tpm_;
  SlotPtr object_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Verification>> byId_;
  std::map<uid_t, std::uint64_t> byUser_;
  // The reader whose Release failed: the next verification releases it before claiming.
  std::string releaseOwed_;
};

}  // namespace tarsel::unlock
