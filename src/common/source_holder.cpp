/*
 * Runs a job from a GLib timeout whose id the holder keeps. Each source owns a heap Pending
 * holding the job, and its destroy notify frees it when the source ends.
 */
#include "common/source_holder.h"

#include <memory>
#include <utility>

namespace tarsel {

struct SourceHolder::Pending {
  SourceHolder* owner;
  std::function<void()> job;
  bool repeat;
};

void SourceHolder::start(guint ms, std::function<void()> job, bool repeat) {
  cancel();
  auto pending = std::make_unique<Pending>(Pending{this, std::move(job), repeat});
  id_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Pending*>(data);
        if (p->repeat) {
          p->job();
          // A repeating source keeps its id, so only cancel() ends it.
          return G_SOURCE_CONTINUE;
        }
        // Forget the id before the job runs: the job may start a new source on this holder
        // or destroy it.
        p->owner->id_ = 0;
        p->job();
        return G_SOURCE_REMOVE;
      },
      pending.release(), [](gpointer data) { std::unique_ptr<Pending> done(static_cast<Pending*>(data)); });
}

void SourceHolder::once(guint ms, std::function<void()> job) { start(ms, std::move(job), false); }

void SourceHolder::every(guint ms, std::function<void()> job) { start(ms, std::move(job), true); }

void SourceHolder::hold(guint id) {
  cancel();
  id_ = id;
}

void SourceHolder::cancel() noexcept {
  if (id_ == 0) return;
  // Never reached for a one-shot that has already fired, because its callback cleared id_ and so
  // no stale id is removed.
  g_source_remove(id_);
  id_ = 0;
}

}  // namespace tarsel
