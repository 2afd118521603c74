// The caps on what callers can make the service hold. A call the service takes on (to
// answer later, after the bus, polkit and the reader) is held as a Call, and counts against
// its caller's and the total cap until it is answered or dropped; while a caller or all
// callers together are at their cap, their further calls are dropped unanswered as they
// arrive, before any handler runs. Signals and replies that declare descriptors are dropped
// too: the service takes descriptors in its method calls only.
//
// The methods' signatures are exact (a call with another one gets InvalidArgs, its body
// unread), so a held call's body is bounded by its method; only Open's byte arrays can be
// long, and Open refuses them past `maxBody` before it holds the call. A held call keeps the
// descriptors it came with: at most the pending cap times the bus's descriptors per message.
#pragma once

#include "common/unlock_interface.h"
#include "unlockd/bus.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarsel::unlock {

struct FloodLimits {
  unsigned perCaller = 8;           // calls of one connection held and not yet answered
  unsigned total = 64;              // of all connections together: well under the bus's
                                    // pending replies per connection (128), which the
                                    // service's own calls to the bus, polkit and fprintd need
  std::size_t maxBody = 64 * 1024;  // bytes of a call's arguments; the methods take a few
};

// The descriptors the service keeps for its own use: the bus, the TPM, the channels of its
// verifications, GLib's.
inline constexpr unsigned kOwnDescriptors = 128;
// The most descriptors the bus passes with one message (Debian's system bus).
inline constexpr unsigned kDescriptorsPerMessage = 16;

// The total cap of held calls that keeps what they can hold, with the service's own, within
// `openFiles`: a descriptor limit reached mid-read would end the bus connection.
inline unsigned heldCallsWithin(unsigned long long openFiles, unsigned wanted) {
  if (openFiles <= kOwnDescriptors + kDescriptorsPerMessage) return 1;
  const unsigned long long fit = (openFiles - kOwnDescriptors - kDescriptorsPerMessage) / kDescriptorsPerMessage;
  return fit < wanted ? static_cast<unsigned>(fit < 1 ? 1 : fit) : wanted;
}

// What the counts of held calls are kept in; shared with the calls that hold them.
struct HeldCounts {
  unsigned total = 0;
  std::unordered_map<std::string, unsigned> perCaller;
};

// A method call the service has taken on and owes an answer. Answering it, or dropping it
// unanswered (the service going away), frees the message and its place under the caps.
class Call {
 public:
  Call() = default;
  Call(MessagePtr message, std::shared_ptr<HeldCounts> counts);
  Call(Call&& other) noexcept = default;
  Call& operator=(Call&& other) noexcept;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() { release(); }

  explicit operator bool() const noexcept { return message_ != nullptr; }
  sd_bus_message* message() const noexcept { return message_.get(); }
  // The caller's unique name; empty once answered.
  std::string_view sender() const noexcept;

  void returnId(std::uint64_t id);
  void returnNothing();
  void refuse(Error code, const std::string& message);
  void invalidArgs(const std::string& message);

 private:
  void release() noexcept;

  MessagePtr message_;
  std::shared_ptr<HeldCounts> counts_;
  std::string sender_;
};

class FloodFilter {
 public:
  FloodFilter(sd_bus* bus, FloodLimits limits);
  FloodFilter(const FloodFilter&) = delete;
  FloodFilter& operator=(const FloodFilter&) = delete;

  // Takes on the call being dispatched: it counts as held until answered.
  Call hold(sd_bus_message* message);
  const FloodLimits& limits() const noexcept { return limits_; }
  // Whether a message may go on to the handlers.
  bool admits(sd_bus_message* message) const;

 private:
  static int onMessage(sd_bus_message* message, void* self, sd_bus_error*);

  FloodLimits limits_;
  std::shared_ptr<HeldCounts> counts_ = std::make_shared<HeldCounts>();
  SlotPtr slot_;
};

}  // namespace tarsel::unlock
