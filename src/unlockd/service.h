// The unlock service on the system bus: for the calling user, a fingerprint verification
// through fprintd, whose results go to the caller alone, and on a match the work with the
// caller's TPM key (a new key, or one key agreement), whose result goes through the socket
// the caller passed. The user's secret and the TPM never leave the service.
#pragma once

#include "common/glib_ptr.h"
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
  unsigned maxVerifications = 32;  // of all users together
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
  bool idle() const noexcept { return byId_.empty(); }

 private:
  friend class Verification;
  static void onMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  void verify(GDBusMethodInvocation* invocation, GVariant* parameters);
  void createKey(GDBusMethodInvocation* invocation, GVariant* parameters);
  void open(GDBusMethodInvocation* invocation, GVariant* parameters);
  // Where every verification is admitted: the caller, the limits, then the start. Takes
  // `channel` (-1 for none) and closes it when refusing.
  void admit(GDBusMethodInvocation* invocation, guint32 tries, int channel, std::unique_ptr<KeyWork> work);
  void cancel(GDBusMethodInvocation* invocation, GVariant* parameters);
  void ended(Verification& v);

  GObjectPtr<GDBusConnection> connection_;
  ServiceOptions options_;
  SecretStore store_;
  TpmKeyStore tpm_;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Verification>> byId_;
  std::map<uid_t, std::uint64_t> byUser_;
};

}  // namespace tarsel::unlock
