#include "unlockd/service.h"

#include "unlockd/verification.h"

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

}  // namespace

Service::Service(GDBusConnection* connection, ServiceOptions options)
    : connection_(retain(connection)),
      options_(std::move(options)),
      filter_(connection, options_.flood),
      admission_(connection, options_.admission),
      turns_(options_.readerGapMs),
      store_(options_.stateDir) {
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
  if (name == "Cancel") return service->cancel(invocation, parameters);
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no such method");
}

void Service::verify(GDBusMethodInvocation* invocation, GVariant*) {
  admission_.admit(invocation, [this](GDBusMethodInvocation* admitted, uid_t uid) { verifyAs(admitted, uid); });
}

void Service::verifyAs(GDBusMethodInvocation* invocation, uid_t uid) {
  GVariant* parameters = g_dbus_method_invocation_get_parameters(invocation);
  const gchar* sender = g_dbus_method_invocation_get_sender(invocation);
  gint32 handle = -1;
  guint32 tries = 0;
  g_variant_get(parameters, "(hu)", &handle, &tries);
  if (tries == 0 || tries > kMaxTries) {
    return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                 "tries must be between 1 and %u", kMaxTries);
  }

  GUnixFDList* fds = g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
  if (fds == nullptr || handle < 0 || handle >= g_unix_fd_list_get_length(fds)) {
    return refuse(invocation, Error::badDescriptor, "secret_out carries no file descriptor");
  }
  const int fd = g_unix_fd_list_get(fds, handle, nullptr);  // our own duplicate
  if (fd < 0) return refuse(invocation, Error::badDescriptor, "secret_out carries no file descriptor");
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || flags < 0 || (flags & O_ACCMODE) == O_RDONLY ||
      ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(fd);
    return refuse(invocation, Error::badDescriptor, "secret_out must be the write end of a pipe");
  }

  auto fail = [&](Error code, const std::string& message) {
    ::close(fd);
    refuse(invocation, code, message);
  };
  if (byUser_.contains(uid)) return fail(Error::busy, "a verification for this user is already running");
  if (byId_.size() >= options_.maxVerifications) return fail(Error::limitReached, "too many verifications at once");
  const auto user = userName(uid);
  if (!user) return fail(Error::failed, "the calling user has no name");

  const std::uint64_t id = nextId_++;
  auto v = std::make_shared<Verification>(*this, id, uid, *user, sender, fd, tries);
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
