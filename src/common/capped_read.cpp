/*
 * Implements CappedRead on the thread-default main context: a timeout source and, given an owner,
 * a cancellable source each cancel the object's own cancellable, which fails the pending async
 * read. Reads fill the buffer until end of stream or a full buffer, and every ending passes
 * through endWith, which picks the final End and releases the stream and both sources.
 */
#include "common/capped_read.h"

#include <utility>

namespace tarsel {

namespace {

GSource* attached(GSource* source, gint priority) {
  g_source_set_priority(source, priority);
  g_source_attach(source, g_main_context_get_thread_default());
  return source;
}

// Nulls the pointer, so a source already dropped in endWith is not destroyed again by the
// destructor.
void drop(GSource*& source) {
  if (source == nullptr) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

}  // namespace

CappedRead::CappedRead(std::span<std::uint8_t> buffer, std::chrono::milliseconds deadline, GCancellable* owner)
    : buffer_(buffer), cancellable_(adopt(g_cancellable_new())) {
  // When the deadline fires it marks the read late and cancels the pending read, whose failure
  // endWith then reports as late.
  deadline_ = attached(g_timeout_source_new(static_cast<guint>(deadline.count())), G_PRIORITY_DEFAULT);
  g_source_set_callback(
      deadline_,
      [](gpointer data) -> gboolean {
        auto& self = *static_cast<CappedRead*>(data);
        self.late_ = true;
        g_cancellable_cancel(self.cancellable_.get());
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  if (owner == nullptr) return;
  owner_ = retain(owner);
  // The owner may trip on another thread; the read is broken off here, on its own context,
  // ahead of any other source that is ready.
  ownerWatch_ = attached(g_cancellable_source_new(owner), G_PRIORITY_HIGH);
  g_source_set_callback(ownerWatch_, G_SOURCE_FUNC(+[](GCancellable*, gpointer data) -> gboolean {
                          g_cancellable_cancel(static_cast<CappedRead*>(data)->cancellable_.get());
                          return G_SOURCE_REMOVE;
                        }),
                        this, nullptr);
}

CappedRead::~CappedRead() {
  drop(deadline_);
  drop(ownerWatch_);
}

void CappedRead::sendFailed(GError* error) { failWith(error); }

void CappedRead::read(GInputStream* stream, Done done) {
  stream_ = retain(stream);
  done_ = std::move(done);
  readMore();
}

void CappedRead::readMore() {
  g_input_stream_read_async(stream_.get(), buffer_.data() + filled_, buffer_.size() - filled_, G_PRIORITY_DEFAULT,
                            cancellable_.get(), onRead, this);
}

void CappedRead::onRead(GObject*, GAsyncResult* result, gpointer data) {
  auto& self = *static_cast<CappedRead*>(data);
  GError* error = nullptr;
  const gssize n = g_input_stream_read_finish(self.stream_.get(), result, &error);
  if (n < 0) {
    self.failWith(error);
  } else if (n == 0) {
    self.endWith(End::complete);
  } else {
    self.filled_ += static_cast<std::size_t>(n);
    // A full buffer means a body past the largest taken: with a 1025-byte buffer, a 1024-byte body
    // ends complete at end of stream, while a 1025th byte ends it as tooLarge.
    if (self.filled_ < self.buffer_.size()) return self.readMore();
    self.endWith(End::tooLarge);
  }
  // Last: it may destroy this object.
  if (Done done = std::exchange(self.done_, {})) done(self);
}

void CappedRead::failWith(GError* error) {
  error_ = error != nullptr ? error->message : "";
  g_clear_error(&error);
  endWith(End::failed);
}

// An owner's cancellation outranks every other ending, even a complete body; lateness only turns a
// failure into late, so a body that completed as the deadline fired stays complete. Dropping the
// sources here keeps them from firing after the end.
void CappedRead::endWith(End end) {
  // Whatever came in, an owner that went first makes it a cancelled read.
  if (owner_ && g_cancellable_is_cancelled(owner_.get())) {
    end = End::cancelled;
  } else if (late_ && end == End::failed) {
    end = End::late;
  }
  end_ = end;
  stream_.reset();
  drop(deadline_);
  drop(ownerWatch_);
}

}  // namespace tarsel
