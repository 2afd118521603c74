/*
 * Runs the engine as a child process and turns its output and its end into EngineEvents calls.
 * `start` spawns it and keeps one stdout read and one exit wait pending; `onOutput` feeds
 * `readOutput` and then starts the next read, and `onExit` leads to `exited`. `stop` closes the
 * engine's input and arms `grace_`; `stopped` then comes from `exited` while the grace timer is
 * still pending, or from `graceOver` when it runs out. The reads and the wait share
 * `cancellable_`, which the destructor cancels, so callbacks that arrive later return without
 * touching the object.
 */
#include "engine/engine_supervisor.h"

#include <csignal>
#include <utility>

#include "engine/bundle.h"

namespace tarsel {

namespace {

constexpr guint kQuitGraceMs = 5000;
constexpr gsize kReadChunk = 64 * 1024;

}  // namespace

// One cancellable is made here and used by every read and by the exit wait.
EngineSupervisor::EngineSupervisor(EngineEvents events)
    : events_(std::move(events)), cancellable_(adopt(g_cancellable_new())) {}

// Cancelling makes the pending callbacks complete with a cancelled error, which onOutput and
// onExit check before they use `self`.
EngineSupervisor::~EngineSupervisor() { g_cancellable_cancel(cancellable_.get()); }

bool EngineSupervisor::start() {
  const EngineLayout layout = engineLayout(bundleRoot());
  if (!isExecutableFile(layout.engine) || !isExecutableFile(layout.signer)) {
    events_.failedToStart(kEngineMissing);
    return false;
  }
  // stdin and stdout piped, stderr inherited; environment and working folder inherited.
  auto launcher = adopt(g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE)));
  const char* argv[] = {layout.engine.c_str(), "--ui", layout.ui.c_str(), "--signer", layout.signer.c_str(),
                        "--exit-with-parent", nullptr};
  ErrorSlot error;
  auto process = adopt(g_subprocess_launcher_spawnv(launcher.get(), argv, error.out()));
  if (!process) {
    events_.failedToStart(std::string(kEngineCouldNotStart) + error.message());
    return false;
  }
  process_ = std::move(process);
  // An own reference to the stdin pipe, kept so that `stop` can close it.
  input_ = retain(g_subprocess_get_stdin_pipe(process_.get()));
  readNext(g_subprocess_get_stdout_pipe(process_.get()));
  g_subprocess_wait_async(process_.get(), cancellable_.get(), onExit, this);
  return true;
}

void EngineSupervisor::readNext(GInputStream* stream) {
  g_input_stream_read_bytes_async(stream, kReadChunk, G_PRIORITY_DEFAULT, cancellable_.get(), onOutput, this);
}

void EngineSupervisor::onOutput(GObject* source, GAsyncResult* result, gpointer self) {
  ErrorSlot error;
  // The cancelled check comes first because `self` may already be destroyed.
  GBytesPtr chunk(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, error.out()));
  // Cancelled: the supervisor is gone. End of file or a broken pipe: the reader simply
  // ends; the exit is reported separately.
  if (error.cancelled() || !chunk || g_bytes_get_size(chunk.get()) == 0) return;
  gsize size = 0;
  const auto* bytes = static_cast<const std::byte*>(g_bytes_get_data(chunk.get(), &size));
  auto* supervisor = static_cast<EngineSupervisor*>(self);
  supervisor->readOutput(std::span(bytes, size));
  supervisor->readNext(G_INPUT_STREAM(source));
}

void EngineSupervisor::readOutput(std::span<const std::byte> chunk) {
  lines_.append(chunk);
  while (auto line = lines_.nextLine()) {
    if (!isValidUtf8(*line)) continue;
    std::string_view payload;
    switch (classifyLine(*line, payload)) {
      case LineKind::Engine: {
        const auto announced = parseEnginePayload(payload);
        if (!announced) break;
        // When the base plus the host query does not parse, the line is ignored and the previous
        // endpoint stays.
        auto endpoint = endpointOfAnnounced(*announced);
        if (!endpoint) break;
        // Each later ENGINE line replaces the stored endpoint, and HOST lines that follow are
        // paired with it.
        endpoint_ = std::move(*endpoint);
        if (events_.announced) events_.announced(endpoint_);
        break;
      }
      case LineKind::Host: {
        const auto host = parseHostPayload(payload);
        if (!host) break;
        // Before any ENGINE line the endpoint passed here has all fields empty.
        if (events_.hostAnnounced) events_.hostAnnounced(endpoint_, *host);
        break;
      }
      case LineKind::Other:
        break;
    }
  }
}

void EngineSupervisor::onExit(GObject* source, GAsyncResult* result, gpointer self) {
  ErrorSlot error;
  g_subprocess_wait_finish(G_SUBPROCESS(source), result, error.out());
  // A cancelled wait means the supervisor has been destroyed, so `self` is left alone.
  if (error.cancelled()) return;
  static_cast<EngineSupervisor*>(self)->exited();
}

void EngineSupervisor::exited() {
  exited_ = true;
  if (stopping_) {
    // While the grace timer is pending, the engine ended in time: the timer is cancelled and
    // `stopped` is reported here. Once the timer has run, graceOver has already reported
    // `stopped`.
    if (grace_.active()) {
      grace_.cancel();
      if (events_.stopped) events_.stopped();
    }
    return;
  }
  if (events_.endedUnasked) events_.endedUnasked();
}

bool EngineSupervisor::stop() {
  // Returns false with no process or an exited one. A repeated call returns true without closing
  // the input again or arming a second timer.
  if (!process_ || exited_) return false;
  if (stopping_) return true;
  stopping_ = true;
  // End of input is the engine's request to stop; nothing is written first.
  if (input_) g_output_stream_close(input_.get(), nullptr, nullptr);
  grace_.once(kQuitGraceMs, [this] { graceOver(); });
  return true;
}

void EngineSupervisor::graceOver() {
  // The host ends now; an engine that ignores SIGTERM too ends with its parent at the latest.
  if (process_ && !exited_) g_subprocess_send_signal(process_.get(), SIGTERM);
  // `stopped` is reported even when the engine is still running after SIGTERM.
  if (events_.stopped) events_.stopped();
}

}  // namespace tarsel
