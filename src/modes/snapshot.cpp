/*
 * Captures the web view as a PNG after a settle time and an optional probe script, and writes the
 * smoke report line. `start` arms `timer_` for the settle time. `probeAndWait` then sends the
 * TARSEL_PROBE script, whose answer `onProbe` prints, and rearms `timer_` for
 * TARSEL_SNAPSHOT_DELAY without waiting for that answer. `capture` asks WebKit for the visible
 * region, and `onSnapshot` passes the image to `finish`, which encodes and writes it, reports and
 * calls `done_`. Every asynchronous call shares `cancellable_`, which the destructor cancels.
 */
#include "modes/snapshot.h"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "modes/report.h"
#include "modes/visibility.h"

namespace tarsel {

namespace {

void printLine(std::FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  // Flushed per line so that a reader on a pipe sees each report at once.
  std::fflush(stream);
}

cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  // Cairo's PNG writer calls this once per piece of encoded data; every piece is appended and
  // success is always returned.
  return CAIRO_STATUS_SUCCESS;
}

// GLib's file errors read "Failed to … “path”: reason"; the user hears the reason only.
std::string failureReason(const GError* error) {
  // Example: "Failed to create file “/x/a.png”: No such file or directory" gives "No such file or
  // directory". A null error gives an empty reason.
  const std::string_view message = error != nullptr ? error->message : "";
  const auto cut = message.rfind(": ");
  return std::string(cut == std::string_view::npos ? message : message.substr(cut + 2));
}

}  // namespace

Snapshot::Snapshot(WebKitWebView* view, std::string path, std::function<void()> done)
    : view_(view), path_(std::move(path)), done_(std::move(done)), cancellable_(adopt(g_cancellable_new())) {}

Snapshot::~Snapshot() { g_cancellable_cancel(cancellable_.get()); }

void Snapshot::start(guint settleMs) { timer_.once(settleMs, [this] { probeAndWait(); }); }

void Snapshot::probeAndWait() {
  if (const char* probe = g_getenv("TARSEL_PROBE")) {
    webkit_web_view_evaluate_javascript(view_, probe, -1, nullptr, nullptr, cancellable_.get(), onProbe, this);
  }
  const unsigned delay = delayMilliseconds(snapshotDelaySeconds(g_getenv("TARSEL_SNAPSHOT_DELAY")));
  timer_.once(delay, [this] { capture(); });
}

void Snapshot::onProbe(GObject* source, GAsyncResult* result, gpointer) {
  ErrorSlot error;
  GObjectPtr<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
  // A cancelled evaluation means the Snapshot is being destroyed, so nothing is printed.
  if (error.cancelled()) return;
  std::optional<std::string> text;
  // A missing or undefined result prints as "nil"; the error text is empty when the script
  // succeeded.
  if (value && !jsc_value_is_undefined(value.get())) text = takeString(jsc_value_to_string(value.get()));
  printLine(stdout, probeLine(text, error.message()));
}

void Snapshot::capture() {
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               cancellable_.get(), onSnapshot, this);
}

void Snapshot::onSnapshot(GObject* source, GAsyncResult* result, gpointer self) {
  ErrorSlot error;
  cairo_surface_t* image = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, error.out());
  // The image is released even when cancelled, but finish runs only for a Snapshot that still
  // exists.
  if (!error.cancelled()) static_cast<Snapshot*>(self)->finish(image, error.get());
  if (image != nullptr) cairo_surface_destroy(image);
}

void Snapshot::finish(cairo_surface_t* image, const GError* error) {
  std::string png;
  if (image != nullptr && cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
    // A half-written stream is cleared, so an encoding failure is reported like a missing image.
    if (cairo_surface_write_to_png_stream(image, appendPng, &png) != CAIRO_STATUS_SUCCESS) png.clear();
  }
  ErrorSlot written;
  if (png.empty()) {
    // The WebKit error is named when there is one; otherwise "no image" covers a null or bad
    // surface and an encoding failure.
    printLine(stderr, std::string("snapshot failed: ") + (error != nullptr ? error->message : "no image") + "\n");
  } else if (!g_file_set_contents_full(path_.c_str(), png.data(), static_cast<gssize>(png.size()),
                                       G_FILE_SET_CONTENTS_NONE, 0666, written.out())) {
    printLine(stdout, "could not write " + path_ + ": " + failureReason(written.get()) + "\n");
  } else {
    printLine(stdout, "wrote " + path_ + "\n");
  }
  // Called after every outcome that was not cancelled, whether the write succeeded or failed.
  if (done_) done_();
}

void writeSmokeReport(GtkWidget* window, WebKitWebView* view) {
  const char* target = g_getenv("TARSEL_WALLET_SMOKE_FILE");
  // An unset or empty TARSEL_WALLET_SMOKE_FILE turns the report off.
  if (target == nullptr || *target == '\0' || window == nullptr) return;

  WindowReport report;
  // The content area's size: a menubar drawn in the window is not part of it.
  int width = 0;
  int height = 0;
  // Before the content is realized its allocation is not yet valid, so the window size is used
  // instead, and that size includes any menubar.
  if (GtkWidget* content = gtk_bin_get_child(GTK_BIN(window)); content != nullptr && gtk_widget_get_realized(content)) {
    width = gtk_widget_get_allocated_width(content);
    height = gtk_widget_get_allocated_height(content);
  } else {
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  }
  report.width = width;
  report.height = height;
  GdkWindow* gdkWindow = gtk_widget_get_window(window);
  // A minimized window counts as not visible even while its widget is shown.
  const bool iconified = gdkWindow != nullptr && (gdk_window_get_state(gdkWindow) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  report.visible = gtk_widget_get_visible(window) && !iconified;
  report.onScreen = windowCanBeSeen(window);
  report.key = gtk_window_is_active(GTK_WINDOW(window));
  if (const char* uri = webkit_web_view_get_uri(view)) report.pageURI = uri;
  if (const char* title = gtk_window_get_title(GTK_WINDOW(window))) report.title = title;

  // Atomic: a reader never sees half a line; a failure to write is not reported.
  const std::string line = smokeLine(report);
  // G_FILE_SET_CONTENTS_CONSISTENT writes a temporary file and renames it over the target, so a
  // reader sees either the old line or the new one.
  g_file_set_contents_full(target, line.data(), static_cast<gssize>(line.size()), G_FILE_SET_CONTENTS_CONSISTENT,
                           0666, nullptr);
}

}  // namespace tarsel
