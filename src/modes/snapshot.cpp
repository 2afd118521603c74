// Snapshot mode: render the page at the requested size into a PNG file, print the
// outcome and quit. No engine runs.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/app.h"
#include "modes/report.h"

namespace tarsel {

namespace {

struct SnapshotJob {
  App* app;
  std::string path;
};

void printLine(std::FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// A plain write that creates or replaces the file; the error's text when it fails.
std::optional<std::string> writeFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::string(g_strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string reason = g_strerror(errno);
      ::close(fd);
      return reason;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::string(g_strerror(errno));
  return std::nullopt;
}

void finishSnapshot(App& app, cairo_surface_t* image, const GError* error, const std::string& path) {
  std::string png;
  if (image != nullptr && cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
    if (cairo_surface_write_to_png_stream(image, appendPng, &png) != CAIRO_STATUS_SUCCESS) png.clear();
  }
  if (png.empty()) {
    printLine(stderr, std::string("snapshot failed: ") + (error != nullptr ? error->message : "no image") + "\n");
  } else if (auto failure = writeFile(path, png)) {
    printLine(stdout, "could not write " + path + ": " + *failure + "\n");
  } else {
    printLine(stdout, "wrote " + path + "\n");
  }
  app.requestQuit();
}

void onSnapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  ErrorSlot error;
  cairo_surface_t* image = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, error.out());
  finishSnapshot(*job->app, image, error.get(), job->path);
  if (image != nullptr) cairo_surface_destroy(image);
}

void onProbe(GObject* source, GAsyncResult* result, gpointer) {
  ErrorSlot error;
  GObjectPtr<JSCValue> value(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
  std::optional<std::string> text;
  if (value && !jsc_value_is_undefined(value.get())) text = takeString(jsc_value_to_string(value.get()));
  printLine(stdout, probeLine(text, error.message()));
}

}  // namespace

void App::captureSnapshot(const std::string& path) {
  if (const char* probe = g_getenv("TARSEL_PROBE")) {
    webkit_web_view_evaluate_javascript(web, probe, -1, nullptr, nullptr, nullptr, onProbe, nullptr);
  }
  const unsigned delay = delayMilliseconds(snapshotDelaySeconds(g_getenv("TARSEL_SNAPSHOT_DELAY")));
  auto job = std::make_unique<SnapshotJob>(SnapshotJob{this, path});
  g_timeout_add_once(delay, [](gpointer data) {
    std::unique_ptr<SnapshotJob> owned(static_cast<SnapshotJob*>(data));
    owned->app->takeSnapshot(owned->path);
  }, job.release());
}

void App::takeSnapshot(const std::string& path) {
  auto job = std::make_unique<SnapshotJob>(SnapshotJob{this, path});
  webkit_web_view_get_snapshot(web, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               onSnapshot, job.release());
}

}  // namespace tarsel
