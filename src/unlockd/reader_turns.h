// The one fingerprint reader, shared by the verifications of all users: the service holds
// it for one verification at a time, in the order they came, and after each leaves it free
// for a short gap, so that a login elsewhere (the PAM module claiming it as root) gets it
// even while some user keeps asking for verifications.
#pragma once

#include <glib.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

namespace tarsel::unlock {

class ReaderTurns {
 public:
  explicit ReaderTurns(unsigned gapMs) : gapMs_(gapMs) {}
  ReaderTurns(const ReaderTurns&) = delete;
  ReaderTurns& operator=(const ReaderTurns&) = delete;
  ~ReaderTurns() {
    if (timer_ != 0) g_source_remove(timer_);
  }

  // `start` runs on the main loop once it is this verification's turn.
  void queue(std::uint64_t id, std::function<void()> start) {
    waiting_.emplace_back(id, std::move(start));
    next();
  }

  // The verification let the reader go, or ended while waiting; `heldReader` says whether
  // it had claimed it (only then does the gap follow).
  void done(std::uint64_t id, bool heldReader) {
    if (holder_ == id) {
      holder_.reset();
      if (heldReader) freeFrom_ = g_get_monotonic_time() + static_cast<gint64>(gapMs_) * 1000;
      return next();
    }
    std::erase_if(waiting_, [id](const auto& entry) { return entry.first == id; });
  }

 private:
  void next() {
    if (holder_ || timer_ != 0 || waiting_.empty()) return;
    const gint64 wait = freeFrom_ - g_get_monotonic_time();
    // Always from the main loop, never inside the call that ended the previous turn.
    timer_ = g_timeout_add(static_cast<guint>(wait > 0 ? (wait + 999) / 1000 : 0), onTimer, this);
  }

  static gboolean onTimer(gpointer data) {
    auto* self = static_cast<ReaderTurns*>(data);
    self->timer_ = 0;
    if (self->holder_ || self->waiting_.empty()) return G_SOURCE_REMOVE;
    if (self->freeFrom_ > g_get_monotonic_time()) {
      self->next();
      return G_SOURCE_REMOVE;
    }
    auto [id, start] = std::move(self->waiting_.front());
    self->waiting_.pop_front();
    self->holder_ = id;
    start();
    return G_SOURCE_REMOVE;
  }

  const unsigned gapMs_;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> waiting_;
  std::optional<std::uint64_t> holder_;
  gint64 freeFrom_ = 0;
  guint timer_ = 0;
};

}  // namespace tarsel::unlock
