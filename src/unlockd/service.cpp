#include "unlockd/service.h"

#include "unlockd/verification.h"

#include <sys/un.h>

#include <algorithm>

namespace tarsel::unlock {

namespace {

void refuse(GDBusMethodInvocation* invocation, Error code, const std::string& message) {
  g_dbus_method_invocation_return_dbus_error(invocation, errorName(code), message.c_str());
}

std::optional<std::string> userName(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr || found->pw_name[0] == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

// The descriptor at `handle` as our own duplicate, when it is one end of a connected
// AF_UNIX SOCK_SEQPACKET pair; else -1. A pipe would do no good: another process of the
// caller's user can reopen one through /proc; a socket it cannot.
// The channel must lead back to the caller: a socket pair's other end carries the uid of
// the process that made the pair. A socket connected to someone else's listener would make
// the service, as root, send a result into a stranger's process.
int takeChannel(GDBusMethodInvocation* invocation, gint32 handle, uid_t caller) {
  GUnixFDList* fds = g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
  if (fds == nullptr || handle < 0 || handle >= g_unix_fd_list_get_length(fds)) return -1;
  const int fd = g_unix_fd_list_get(fds, handle, nullptr);
  if (fd < 0) return -1;
  int type = 0;
  int domain = 0;
  socklen_t typeLength = sizeof(type);
  socklen_t domainLength = sizeof(domain);
  struct sockaddr_un peer {};
  socklen_t peerLength = sizeof(peer);
  struct ucred credentials {};
  socklen_t credentialsLength = sizeof(credentials);
  const bool fits = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_SEQPACKET &&
                    ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &domainLength) == 0 && domain == AF_UNIX &&
                    ::getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &peerLength) == 0 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &credentialsLength) == 0 &&
                    credentials.uid == caller;
  if (!fits) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool triesFit(GDBusMethodInvocation* invocation, guint32 tries) {
  if (tries != 0 && tries <= kMaxTries) return true;
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "tries must be between 1 and %u", kMaxTries);
  return false;
}

constexpr const char* kBadChannel =
    "channel must be one end of a connected AF_UNIX SOCK_SEQPACKET socket pair made by the caller";

}  // namespace

Service::Service(GDBusConnection* connection, ServiceOptions options)
    : connection_(retain(connection)),
      options_(std::move(options)),
      filter_(connection, options_.flood),
      admission_(connection, options_.admission),
      turns_(options_.readerGapMs),
      store_(options_.stateDir),
      tpm_(options_.tcti) {
  errorQuark();
}

Service::~Service() {
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_.get(), registration_);
  if (node_ != nullptr) g_dbus_node_info_unref(node_);
}

bool Service::exportObject(std::string& why) {
  ErrorSlot error;
  node_ = g_dbus_node_info_new_for_xml(kIntrospection, error.out());
  if (node_ == nullptr) {
    why = error.message();
    return false;
  }
  static const GDBusInterfaceVTable vtable = {onMethodCall, nullptr, nullptr, {}};
  registration_ = g_dbus_connection_register_object(connection_.get(), kObjectPath, node_->interfaces[0], &vtable,
                                                    this, nullptr, error.out());
  if (registration_ == 0) {
    why = error.message();
    return false;
  }
  return true;
}

void Service::onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  auto* service = static_cast<Service*>(self);
  const std::string_view name = method;
  if (name == "Verify") return service->verify(invocation, parameters);
  if (name == "CreateKey") return service->createKey(invocation, parameters);
  if (name == "Open") return service->open(invocation, parameters);
  if (name == "Cancel") return service->cancel(invocation, parameters);
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no such method");
}

void Service::verify(GDBusMethodInvocation* invocation, GVariant* parameters) {
  guint32 tries = 0;
  g_variant_get(parameters, "(u)", &tries);
  if (!triesFit(invocation, tries)) return;
  admit(invocation, Request{tries, -1, nullptr});
}

void Service::createKey(GDBusMethodInvocation* invocation, GVariant* parameters) {
  gint32 handle = -1;
  guint32 tries = 0;
  g_variant_get(parameters, "(hu)", &handle, &tries);
  if (!triesFit(invocation, tries)) return;
  admit(invocation, Request{tries, handle, KeyWork::create(tpm_)});
}

void Service::open(GDBusMethodInvocation* invocation, GVariant* parameters) {
  GVariantPtr key(g_variant_get_child_value(parameters, 0));
  GVariantPtr point(g_variant_get_child_value(parameters, 1));
  gint32 handle = -1;
  guint32 tries = 0;
  g_variant_get_child(parameters, 2, "h", &handle);
  g_variant_get_child(parameters, 3, "u", &tries);
  gsize keyLength = 0;
  gsize pointLength = 0;
  const auto* keyBytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(key.get(), &keyLength, 1));
  const auto* pointBytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(point.get(), &pointLength, 1));
  if (keyLength == 0 || keyLength > kMaxKeyBlob || pointLength != kPointSize) {
    return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                 "key must be 1 to %zu bytes and point %zu", kMaxKeyBlob, kPointSize);
  }
  if (!triesFit(invocation, tries)) return;
  crypto::RawPoint raw{};
  std::copy_n(pointBytes, kPointSize, raw.begin());
  admit(invocation, Request{tries, handle,
                            KeyWork::open(tpm_, std::vector<std::uint8_t>(keyBytes, keyBytes + keyLength), raw)});
}

void Service::admit(GDBusMethodInvocation* invocation, Request request) {
  // std::function wants a copyable callable; the request rides along in a shared holder,
  // and goes with it when the admission refuses.
  auto held = std::make_shared<Request>(std::move(request));
  admission_.admit(invocation, [this, held](GDBusMethodInvocation* admittedCall, uid_t uid) {
    admitted(admittedCall, uid, std::move(*held));
  });
}

void Service::admitted(GDBusMethodInvocation* invocation, uid_t uid, Request request) {
  int channel = -1;
  if (request.work) {
    // Taken only now, so that a call waiting for its admission holds no second descriptor.
    channel = takeChannel(invocation, request.channel, uid);
    if (channel < 0) return refuse(invocation, Error::badDescriptor, kBadChannel);
  }
  auto fail = [&](Error code, const std::string& message) {
    if (channel >= 0) ::close(channel);
    refuse(invocation, code, message);
  };
  const gchar* sender = g_dbus_method_invocation_get_sender(invocation);
  if (byUser_.contains(uid)) return fail(Error::busy, "a verification for this user is already running");
  if (byId_.size() >= options_.maxVerifications) return fail(Error::limitReached, "too many verifications at once");
  const auto user = userName(uid);
  if (!user) return fail(Error::failed, "the calling user has no name");

  const std::uint64_t id = nextId_++;
  auto v = std::make_shared<Verification>(*this, id, uid, *user, sender, channel, request.tries,
                                          std::move(request.work));
  byId_.emplace(id, v);
  byUser_.emplace(uid, id);
  // The id goes out before any result of this verification: the bus keeps one sender's
  // messages in order.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(t)", id));
  turns_.queue(id, [weak = std::weak_ptr<Verification>(v)] {
    if (auto started = weak.lock()) started->start();
  });
}

void Service::cancel(GDBusMethodInvocation* invocation, GVariant* parameters) {
  guint64 id = 0;
  g_variant_get(parameters, "(t)", &id);
  const auto it = byId_.find(id);
  // Only the connection that started a verification may end it; to anyone else it does
  // not exist.
  if (it == byId_.end() || it->second->caller() != g_dbus_method_invocation_get_sender(invocation)) {
    return refuse(invocation, Error::noSuchVerification, "no such verification");
  }
  auto v = it->second;
  g_dbus_method_invocation_return_value(invocation, nullptr);
  v->stop(Failure{Error::cancelled, "the verification was cancelled"});
}

void Service::ended(Verification& v) {
  const auto user = byUser_.find(v.uid());
  if (user != byUser_.end() && user->second == v.id()) byUser_.erase(user);
  admission_.ended(v.uid(), v.heldReader(), v.fingerResult());
  turns_.done(v.id(), v.heldReader());
  byId_.erase(v.id());
}

}  // namespace tarsel::unlock
