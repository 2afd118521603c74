// Owns one main-context source (a timer, an idle or a signal watch) by its id: replacing
// or destroying the holder removes the source, so no callback outlives its owner.
#pragma once

#include <glib.h>

#include <functional>

namespace tarsel {

class SourceHolder {
 public:
  SourceHolder() = default;
  SourceHolder(const SourceHolder&) = delete;
  SourceHolder& operator=(const SourceHolder&) = delete;
  ~SourceHolder() { cancel(); }

  // Runs `job` once after `ms` milliseconds; a source held before is removed first.
  void once(guint ms, std::function<void()> job);
  // Runs `job` every `ms` milliseconds until cancelled.
  void every(guint ms, std::function<void()> job);
  // Takes over a source made elsewhere (g_unix_signal_add and the like).
  void hold(guint id);
  // Removes the source, if one is held and has not fired its last time yet.
  void cancel() noexcept;
  bool active() const noexcept { return id_ != 0; }

 private:
  struct Pending;
  void start(guint ms, std::function<void()> job, bool repeat);

  guint id_ = 0;
};

}  // namespace tarsel
