// Owns a GLib main-context source by id, so that no timer or watch outlives its owner.
#pragma once

#include <glib.h>

#include <utility>

namespace tarsel::standin {

class SourceId {
 public:
  SourceId() = default;
  explicit SourceId(guint id) noexcept : id_(id) {}
  SourceId(const SourceId&) = delete;
  SourceId& operator=(const SourceId&) = delete;
  SourceId(SourceId&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  SourceId& operator=(SourceId&& other) noexcept {
    if (this != &other) {
      reset();
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ~SourceId() { reset(); }

  void reset(guint id = 0) noexcept {
    if (id_ != 0) g_source_remove(id_);
    id_ = id;
  }
  // For a callback that is about to return G_SOURCE_REMOVE: GLib drops the source itself.
  void forget() noexcept { id_ = 0; }
  explicit operator bool() const noexcept { return id_ != 0; }

 private:
  guint id_ = 0;
};

}  // namespace tarsel::standin
