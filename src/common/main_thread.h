// The one way back to the main thread: a job posted from any thread runs once on the
// default main context, from its loop. Jobs not run when the loop ends are destroyed
// unrun with the context.
#pragma once

#include <glib.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace tarsel {

namespace detail {
void attachToMainContext(GSourceFunc run, gpointer data, GDestroyNotify destroy);
}  // namespace detail

// `job` may be move-only; it is called at most once, never on the posting thread's stack.
template <class F>
void postToMainThread(F&& job) {
  using Job = std::decay_t<F>;
  auto owned = std::make_unique<Job>(std::forward<F>(job));
  detail::attachToMainContext(
      [](gpointer data) -> gboolean {
        (*static_cast<Job*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned.release(), [](gpointer data) { std::unique_ptr<Job> done(static_cast<Job*>(data)); });
}

}  // namespace tarsel
