// One answer body read to its end within limits, on the thread-default main context: into
// a buffer of the caller's and never past it, over by a deadline however slowly the bytes
// trickle in, and broken off as soon as an owner's cancellable trips (from any thread).
// The deadline runs from construction, so the request's send, made with cancellable(),
// falls under it too.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/glib_ptr.h"

namespace tarsel {

class CappedRead {
 public:
  enum class End {
    pending,
    complete,  // the body is in bytes()
    tooLarge,  // more than the cap came
    failed,    // the send or a read failed; error() says why
    late,      // the deadline passed
    cancelled, // the owner's cancellable tripped
  };
  // Runs once, when the read ends; it may destroy the CappedRead.
  using Done = std::function<void(CappedRead&)>;

  // `buffer`: one byte longer than the largest body taken, which tells a body that is too
  // large. `owner` may be null.
  CappedRead(std::span<std::uint8_t> buffer, std::chrono::milliseconds deadline, GCancellable* owner);
  CappedRead(const CappedRead&) = delete;
  CappedRead& operator=(const CappedRead&) = delete;
  // On the context's thread, once nothing of it is pending any more.
  ~CappedRead();

  // For the send that gives the stream.
  GCancellable* cancellable() const noexcept { return cancellable_.get(); }
  // The send failed (takes the error): the read ends without reading.
  void sendFailed(GError* error);
  // Reads `stream` to its end, then runs `done`.
  void read(GInputStream* stream, Done done);

  End end() const noexcept { return end_; }
  std::span<const std::uint8_t> bytes() const noexcept { return buffer_.first(filled_); }
  // Why a failed read failed (the platform's message).
  const std::string& error() const noexcept { return error_; }

 private:
  static void onRead(GObject*, GAsyncResult* result, gpointer self);
  void readMore();
  void endWith(End end);
  void failWith(GError* error);

  std::span<std::uint8_t> buffer_;
  std::size_t filled_ = 0;
  GObjectPtr<GCancellable> cancellable_;
  GObjectPtr<GCancellable> owner_;
  GObjectPtr<GInputStream> stream_;
  GSource* deadline_ = nullptr;
  GSource* ownerWatch_ = nullptr;
  bool late_ = false;
  End end_ = End::pending;
  std::string error_;
  Done done_;
};

}  // namespace tarsel
