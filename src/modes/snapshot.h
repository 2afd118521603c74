// Snapshot mode: render the page at the requested size into a PNG file, print the
// outcome and end. No engine runs.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "common/glib_ptr.h"
#include "common/source_holder.h"

namespace tarsel {

class Snapshot {
 public:
  // `done` runs once the outcome is printed.
  Snapshot(WebKitWebView* view, std::string path, std::function<void()> done);
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  // Cancels the capture and the timers.
  ~Snapshot();

  // After `settleMs`: the probe of TARSEL_PROBE, then the capture after TARSEL_SNAPSHOT_DELAY.
  void start(guint settleMs);

 private:
  void probeAndWait();
  void capture();
  void finish(cairo_surface_t* image, const GError* error);
  static void onSnapshot(GObject* source, GAsyncResult* result, gpointer self);
  static void onProbe(GObject* source, GAsyncResult* result, gpointer self);

  WebKitWebView* view_;
  std::string path_;
  std::function<void()> done_;
  GObjectPtr<GCancellable> cancellable_;
  SourceHolder timer_;
};

// The smoke report's line about `window` and its page, written over TARSEL_WALLET_SMOKE_FILE
// when that is set.
void writeSmokeReport(GtkWidget* window, WebKitWebView* view);

}  // namespace tarsel
