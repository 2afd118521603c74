// Engine supervision: launch the engine, read its announcement lines, notice its end,
// and stop it in order when the user quits.
#include <csignal>
#include <string>

#include "app/app.h"
#include "common/url.h"
#include "engine/bundle.h"
#include "status/status_item.h"

namespace tarsel {

namespace {

constexpr std::string_view kMissing =
    "The engine or the signer is missing from the app bundle. Copy Tarsel Wallet from the disk image again.";
constexpr std::string_view kCouldNotStart = "The engine could not start: ";
constexpr std::string_view kStopped = "The engine stopped. Quit and open Tarsel Wallet again.";
// Run in the page on quit so that its status pill reads "stopping" while the engine shuts down.
constexpr const char* kPillStopping = "document.getElementById('pill-text').textContent='stopping'";
// The state is polled every 10 s, and once more straight away when polling starts.
constexpr guint kPollIntervalMs = 10000;
// After this much time, finishQuit sends SIGTERM to an engine that is still running and answers
// the terminate request.
constexpr guint kQuitGraceMs = 5000;
// The most bytes asked for per read. A longer line arrives over several chunks and is joined by
// the LineBuffer.
constexpr gsize kReadChunk = 64 * 1024;

// The data pointer given to each GIO callback here is the App itself.
App* appOf(gpointer data) { return static_cast<App*>(data); }

// Reads the engine's standard output on the main loop until end of file.
void readEngineOutput(GInputStream* stream, App* app);

// Each finished read hands its chunk to the App and then starts the next one, so only one read is
// pending on the stream at a time.
void onEngineOutput(GObject* source, GAsyncResult* result, gpointer data) {
  GBytesPtr chunk(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, nullptr));
  // End of file or a broken pipe: the reader simply ends; the exit is reported separately.
  if (!chunk || g_bytes_get_size(chunk.get()) == 0) return;
  gsize size = 0;
  const auto* bytes = static_cast<const std::byte*>(g_bytes_get_data(chunk.get(), &size));
  App* app = appOf(data);
  app->handleEngineOutput(std::span(bytes, size));
  readEngineOutput(G_INPUT_STREAM(source), app);
}

void readEngineOutput(GInputStream* stream, App* app) {
  g_input_stream_read_bytes_async(stream, kReadChunk, G_PRIORITY_DEFAULT, nullptr, onEngineOutput, app);
}

// The wait's result is not examined, so any end of the process, by exit status or by signal, goes
// to engineDidExit.
void onEngineExit(GObject*, GAsyncResult*, gpointer data) { appOf(data)->engineDidExit(); }

}  // namespace

void App::startEngine() {
  const EngineLayout layout = engineLayout(bundleRoot());
  // Both files are checked before spawning, so an incomplete bundle gets kMissing rather than a
  // spawn error.
  if (!isExecutableFile(layout.engine) || !isExecutableFile(layout.signer)) {
    showStartupError(kMissing);
    return;
  }

  // stdin and stdout piped, stderr inherited; environment and working folder inherited.
  auto launcher = adopt(g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE)));
  // The engine is given the page folder and the signer path; the array ends in nullptr, as spawnv
  // requires.
  const char* argv[] = {layout.engine.c_str(), "--ui", layout.ui.c_str(), "--signer", layout.signer.c_str(),
                        "--exit-with-parent", nullptr};
  ErrorSlot error;
  auto process = adopt(g_subprocess_launcher_spawnv(launcher.get(), argv, error.out()));
  if (!process) {
    showStartupError(std::string(kCouldNotStart) + error.message());
    return;
  }
  engine = std::move(process);
  // An own reference to the stdin pipe, so applicationShouldTerminate can close it to ask the
  // engine to stop.
  engineIn = retain(g_subprocess_get_stdin_pipe(engine.get()));
  readEngineOutput(g_subprocess_get_stdout_pipe(engine.get()), this);
  g_subprocess_wait_async(engine.get(), nullptr, onEngineExit, this);
}

void App::showStartupError(std::string_view message) {
  const std::string text(message);
  // Also for whoever started us from a terminal.
  g_printerr("tarsel-wallet: %s\n", text.c_str());
  gtk_label_set_text(GTK_LABEL(placeholder), text.c_str());
  gtk_widget_show(placeholder);
  showAlert(text);
}

void App::handleEngineOutput(std::span<const std::byte> chunk) {
  buffer.append(chunk);
  while (auto line = buffer.nextLine()) {
    // A line that is not valid UTF-8 is dropped whole, whatever its prefix.
    if (!isValidUtf8(*line)) continue;
    std::string_view payload;
    switch (classifyLine(*line, payload)) {
      case LineKind::Engine: {
        const auto announced = parseEnginePayload(payload);
        if (!announced) break;
        const std::string page = *announced + std::string(kHostQuery);
        GUriPtr parsed = parseURL(page);
        if (!parsed) break;
        url = page;
        const int port = g_uri_get_port(parsed.get());
        // g_uri_get_port gives -1 when the URL names no port; the port text is then empty.
        enginePort = port >= 0 ? std::to_string(port) : std::string();
        gtk_widget_hide(placeholder);
        loadPage(page);
        // Polling gets the announced base, without the host query.
        startStatePolling(*announced);
        break;
      }
      case LineKind::Host: {
        const auto host = parseHostPayload(payload);
        if (!host) break;
        // A HOST line that comes before any ENGINE line has no url yet, so the biometric part is
        // configured with an empty engine URL.
        const std::string engineURL = url ? removeAll(*url, kHostQuery) : std::string();
        bio.configure(engineURL, host->token, host->file);
        break;
      }
      case LineKind::Other:
        break;
    }
  }
}

void App::startStatePolling(std::string_view announced) {
  engineBase = std::string(announced);
  // A later ENGINE line replaces the earlier timer instead of adding a second poll.
  if (stateTimer != 0) g_source_remove(stateTimer);
  stateTimer = g_timeout_add(kPollIntervalMs, [](gpointer data) -> gboolean {
    appOf(data)->pollState();
    return G_SOURCE_CONTINUE;
  }, this);
  pollState();
}

void App::setStatusTitle(std::string_view title) {
  if (status) status->setTitle(title);
}

void App::engineDidExit() {
  // Set first, so that applicationShouldTerminate and finishQuit see the engine as gone.
  exited = true;
  if (quitting) {
    replyToApplicationShouldTerminate(true);
    return;
  }
  // Unasked: say so and leave the page as it is; the poll goes on failing quietly.
  g_printerr("tarsel-wallet: %s\n", kStopped.data());
  gtk_label_set_text(GTK_LABEL(placeholder), kStopped.data());
  gtk_widget_show(placeholder);
  setStatusTitle(" stopped");
}

TerminateReply App::applicationShouldTerminate() {
  // Quitting is immediate in snapshot mode, with no engine, or once the engine has exited.
  // Otherwise the stop below begins and the answer is Later; it is given through
  // replyToApplicationShouldTerminate from engineDidExit or finishQuit.
  if (snapshotPath || !engine) return TerminateReply::Now;
  if (exited) return TerminateReply::Now;
  quitting = true;
  setStatusTitle(" stopping");
  webkit_web_view_evaluate_javascript(web, kPillStopping, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  // Polling stops, so no state request runs against an engine that is shutting down.
  if (stateTimer != 0) {
    g_source_remove(stateTimer);
    stateTimer = 0;
  }
  // End of input is the engine's request to stop; nothing is written first.
  if (engineIn) g_output_stream_close(engineIn.get(), nullptr, nullptr);
  g_timeout_add_once(kQuitGraceMs, [](gpointer data) { appOf(data)->finishQuit(); }, this);
  return TerminateReply::Later;
}

void App::finishQuit() {
  // SIGTERM goes only to an engine that has not exited yet; the terminate request is answered
  // either way.
  if (engine && !exited) g_subprocess_send_signal(engine.get(), SIGTERM);
  replyToApplicationShouldTerminate(true);
}

}  // namespace tarsel
