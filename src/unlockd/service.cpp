#include "unlockd/service.h"

#include "unlockd/verification.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace tarsel::unlock {

namespace {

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

// A duplicate of `fd` when it is one end of a connected AF_UNIX SOCK_SEQPACKET pair; else
// -1. A pipe would do no good: another process of the caller's user can reopen one through
// /proc; a socket it cannot.
// The channel must lead back to the caller: a socket pair's other end carries the uid of
// the process that made the pair. A socket connected to someone else's listener would make
// the service, as root, send a result into a stranger's process.
int takeChannel(int fd, uid_t caller) {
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
  return fits ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
}

bool triesFit(Call& call, std::uint32_t tries) {
  if (tries != 0 && tries <= kMaxTries) return true;
  call.invalidArgs("tries must be between 1 and " + std::to_string(kMaxTries));
  return false;
}

constexpr const char* kBadChannel =
    "channel must be one end of a connected AF_UNIX SOCK_SEQPACKET socket pair made by the caller";

}  // namespace

Service::Service(sd_bus* bus, ServiceOptions options)
    : bus_(bus),
      options_(std::move(options)),
      filter_(bus, options_.flood),
      admission_(bus, options_.admission),
      turns_(options_.readerGapMs),
      store_(options_.stateDir),
      tpm_(options_.tcti) {}

Service::~Service() {
  // Verifications still running go with the service; their slots end with them.
  byId_.clear();
}

// The signatures are exact: sd-bus answers a call with any other with InvalidArgs, its body
// unread, before these handlers run.
const sd_bus_vtable Service::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES("Verify", "u", SD_BUS_PARAM(tries), "t", SD_BUS_PARAM(id), onVerify,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("CreateKey", "hu", SD_BUS_PARAM(channel) SD_BUS_PARAM(tries), "t", SD_BUS_PARAM(id),
                             onCreateKey, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("Open", "ayayhu",
                             SD_BUS_PARAM(key) SD_BUS_PARAM(point) SD_BUS_PARAM(channel) SD_BUS_PARAM(tries), "t",
                             SD_BUS_PARAM(id), onOpen, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("Cancel", "t", SD_BUS_PARAM(id), "", , onCancel, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL_WITH_NAMES("VerifyStatus", "tsb", SD_BUS_PARAM(id) SD_BUS_PARAM(result) SD_BUS_PARAM(done), 0),
    SD_BUS_SIGNAL_WITH_NAMES("VerifyEnded", "tss", SD_BUS_PARAM(id) SD_BUS_PARAM(error) SD_BUS_PARAM(message), 0),
    SD_BUS_VTABLE_END,
};

bool Service::exportObject(std::string& why) {
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_add_object_vtable(bus_, &slot, kObjectPath, kInterface, kVtable, this);
  if (r < 0) {
    why = std::string("the object could not be exported: ") + std::strerror(-r);
    return false;
  }
  object_.reset(slot);
  return true;
}

int Service::onVerify(sd_bus_message* message, void* self, sd_bus_error*) {
  auto* service = static_cast<Service*>(self);
  Call call = service->filter_.hold(message);
  std::uint32_t tries = 0;
  if (sd_bus_message_read(message, "u", &tries) < 0) {
    call.invalidArgs("bad arguments");
    return 1;
  }
  if (triesFit(call, tries)) service->admit(std::move(call), Request{tries, -1, nullptr});
  return 1;
}

int Service::onCreateKey(sd_bus_message* message, void* self, sd_bus_error*) {
  auto* service = static_cast<Service*>(self);
  Call call = service->filter_.hold(message);
  int fd = -1;
  std::uint32_t tries = 0;
  if (sd_bus_message_read(message, "hu", &fd, &tries) < 0) {
    call.invalidArgs("bad arguments");
    return 1;
  }
  if (triesFit(call, tries)) service->admit(std::move(call), Request{tries, fd, KeyWork::create(service->tpm_)});
  return 1;
}

int Service::onOpen(sd_bus_message* message, void* self, sd_bus_error*) {
  auto* service = static_cast<Service*>(self);
  Call call = service->filter_.hold(message);
  // Read in place: the arrays are looked at where the message holds them.
  const void* key = nullptr;
  const void* point = nullptr;
  std::size_t keyLength = 0;
  std::size_t pointLength = 0;
  int fd = -1;
  std::uint32_t tries = 0;
  if (sd_bus_message_read_array(message, 'y', &key, &keyLength) < 0 ||
      sd_bus_message_read_array(message, 'y', &point, &pointLength) < 0 ||
      sd_bus_message_read(message, "hu", &fd, &tries) < 0) {
    call.invalidArgs("bad arguments");
    return 1;
  }
  if (keyLength + pointLength > service->options_.flood.maxBody || keyLength == 0 || keyLength > kMaxKeyBlob ||
      pointLength != kPointSize) {
    call.invalidArgs("key must be 1 to " + std::to_string(kMaxKeyBlob) + " bytes and point " +
                     std::to_string(kPointSize));
    return 1;
  }
  if (!triesFit(call, tries)) return 1;
  const std::span<const std::uint8_t> keyBytes(static_cast<const std::uint8_t*>(key), keyLength);
  crypto::RawPoint raw{};
  std::copy_n(static_cast<const std::uint8_t*>(point), kPointSize, raw.begin());
  service->admit(std::move(call),
                 Request{tries, fd,
                         KeyWork::open(service->tpm_, std::vector<std::uint8_t>(keyBytes.begin(), keyBytes.end()),
                                       raw)});
  return 1;
}

void Service::admit(Call call, Request request) {
  // std::function wants a copyable callable; the request rides along in a shared holder,
  // and goes with it when the admission refuses.
  auto held = std::make_shared<Request>(std::move(request));
  admission_.admit(std::move(call),
                   [this, held](Call admittedCall, uid_t uid) { admitted(std::move(admittedCall), uid, std::move(*held)); });
}

void Service::admitted(Call call, uid_t uid, Request request) {
  int channel = -1;
  if (request.work) {
    // Taken only now, so that a call waiting for its admission holds no second descriptor.
    channel = takeChannel(request.channel, uid);
    if (channel < 0) return call.refuse(Error::badDescriptor, kBadChannel);
  }
  auto fail = [&](Error code, const std::string& message) {
    if (channel >= 0) ::close(channel);
    call.refuse(code, message);
  };
  const std::string sender(call.sender());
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
  call.returnId(id);
  turns_.queue(id, [weak = std::weak_ptr<Verification>(v)] {
    if (auto started = weak.lock()) started->start();
  });
  v->watchCaller();
}

int Service::onCancel(sd_bus_message* message, void* self, sd_bus_error*) {
  auto* service = static_cast<Service*>(self);
  Call call = service->filter_.hold(message);
  std::uint64_t id = 0;
  if (sd_bus_message_read(message, "t", &id) < 0) {
    call.invalidArgs("bad arguments");
    return 1;
  }
  const auto it = service->byId_.find(id);
  // Only the connection that started a verification may end it; to anyone else it does
  // not exist.
  if (it == service->byId_.end() || it->second->caller() != call.sender()) {
    call.refuse(Error::noSuchVerification, "no such verification");
    return 1;
  }
  auto v = it->second;
  call.returnNothing();
  v->stop(Failure{Error::cancelled, "the verification was cancelled"});
  return 1;
}

void Service::ended(Verification& v) {
  const auto user = byUser_.find(v.uid());
  if (user != byUser_.end() && user->second == v.id()) byUser_.erase(user);
  admission_.ended(v.uid(), v.heldReader(), v.fingerResult());
  turns_.done(v.id(), v.heldReader());
  byId_.erase(v.id());
}

}  // namespace tarsel::unlock
