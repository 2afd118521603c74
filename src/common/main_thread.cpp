#include "common/main_thread.h"

namespace tarsel::detail {

void attachToMainContext(GSourceFunc run, gpointer data, GDestroyNotify destroy) {
  // Always through a source: g_main_context_invoke would run the job right here whenever
  // no loop holds the context, on whatever thread posted it.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run, data, destroy);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace tarsel::detail
