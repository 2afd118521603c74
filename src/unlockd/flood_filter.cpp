/*
 * Counts each taken-on call in the shared HeldCounts for as long as it is held, and filters
 * incoming messages against those counts before any handler sees them. A Call adds itself to the
 * counts when constructed and removes itself in release. Every answer and the destructor run
 * release, so each call is answered at most once and counted out once.
 */
#include "unlockd/flood_filter.h"

#include <cstring>
#include <utility>

namespace tarsel::unlock {

Call::Call(MessagePtr message, std::shared_ptr<HeldCounts> counts)
    : message_(std::move(message)), counts_(std::move(counts)) {
  const char* sender = sd_bus_message_get_sender(message_.get());
  sender_ = sender != nullptr ? sender : "";
  ++counts_->total;
  // A missing sender is counted under the empty name.
  ++counts_->perCaller[sender_];
}

Call& Call::operator=(Call&& other) noexcept {
  if (this != &other) {
    // The Call being overwritten gives up its own message and its count first.
    release();
    message_ = std::move(other.message_);
    counts_ = std::move(other.counts_);
    sender_ = std::move(other.sender_);
  }
  return *this;
}

std::string_view Call::sender() const noexcept { return message_ ? std::string_view(sender_) : std::string_view(); }

void Call::release() noexcept {
  if (!message_) return;
  message_.reset();
  if (counts_) {
    --counts_->total;
    const auto it = counts_->perCaller.find(sender_);
    // Entries are erased at zero, so perCaller holds only callers that still have calls out.
    if (it != counts_->perCaller.end() && --it->second == 0) counts_->perCaller.erase(it);
  }
  counts_.reset();
}

void Call::returnId(std::uint64_t id) {
  if (!message_) return;
  sd_bus_reply_method_return(message_.get(), "t", id);
  // The place under the caps is freed whether or not the reply could be sent.
  release();
}

void Call::returnNothing() {
  if (!message_) return;
  sd_bus_reply_method_return(message_.get(), "");
  release();
}

void Call::refuse(Error code, const std::string& message) {
  if (!message_) return;
  sd_bus_reply_method_errorf(message_.get(), errorName(code), "%s", message.c_str());
  release();
}

void Call::invalidArgs(const std::string& message) {
  if (!message_) return;
  sd_bus_reply_method_errorf(message_.get(), SD_BUS_ERROR_INVALID_ARGS, "%s", message.c_str());
  release();
}

FloodFilter::FloodFilter(sd_bus* bus, FloodLimits limits) : limits_(limits) {
  sd_bus_slot* slot = nullptr;
  if (sd_bus_add_filter(bus, &slot, onMessage, this) >= 0) slot_.reset(slot);
}

Call FloodFilter::hold(sd_bus_message* message) { return Call(retain(message), counts_); }

bool FloodFilter::admits(sd_bus_message* message) const {
  std::uint8_t type = 0;
  if (sd_bus_message_get_type(message, &type) < 0) return false;
  // Only a header field, the signature, is looked at: the body stays unread.
  const char* signature = sd_bus_message_get_signature(message, true);
  // 'h' is the D-Bus type code of a Unix file descriptor.
  const bool declaresFds = signature != nullptr && std::strchr(signature, 'h') != nullptr;
  // Signals and replies pass unless they declare descriptors; only method calls count against the
  // caps.
  if (type != SD_BUS_MESSAGE_METHOD_CALL) return !declaresFds;
  const char* sender = sd_bus_message_get_sender(message);
  if (sender == nullptr) return false;
  if (counts_->total >= limits_.total) return false;
  const auto mine = counts_->perCaller.find(sender);
  // With perCaller at 8, a caller holding 8 calls has its ninth dropped; a caller with no held
  // calls has no entry and passes.
  return mine == counts_->perCaller.end() || mine->second < limits_.perCaller;
}

int FloodFilter::onMessage(sd_bus_message* message, void* self, sd_bus_error*) {
  // Positive: dropped here, unanswered; freeing it closes the descriptors it brought.
  return static_cast<FloodFilter*>(self)->admits(message) ? 0 : 1;
}

}  // namespace tarsel::unlock
