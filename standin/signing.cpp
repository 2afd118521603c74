// Sends are signed by the signer program, one child process per send.
#include "engine.h"
#include "engine_parts.h"

#include <array>

namespace tarsel::standin {

namespace {

// Drops leading and trailing spaces, tabs, CR and LF; an all-blank text gives empty, and " bad\n"
// gives "bad".
std::string trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

}  // namespace

// Runs the signer as "txid" with the transaction text fed to its stdin asynchronously, and settles
// the transaction in the wallet from the callback. If the process cannot start, the transaction is
// settled at once without an identifier.
void Engine::sign(const SignRequest& request) {
  ErrorSlot error;
  const std::array<const char*, 3> argv{options_.signer.c_str(), "txid", nullptr};
  GObjectPtr<GSubprocess> process = adopt(g_subprocess_newv(
      argv.data(),
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                    G_SUBPROCESS_FLAGS_STDERR_PIPE),
      error.out()));
  if (!process) {
    wallet_.settle(request.transaction, std::nullopt, "the signer did not start: " + error.message());
    return;
  }
  // signings_ owns this record until the callback removes it. The raw pointer given to GLib stays
  // valid because only the unique_ptr is moved into the list, not the object it points to.
  auto signing = std::make_unique<Signing>();
  signing->engine = this;
  signing->transaction = request.transaction;
  signing->process = std::move(process);
  g_subprocess_communicate_utf8_async(
      signing->process.get(), request.text.c_str(), cancellable_.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Signing*>(data);
        gchar* out = nullptr;
        gchar* err = nullptr;
        ErrorSlot failed;
        const bool done = g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, &err, failed.out());
        const std::string stdoutText = takeString(out);
        const std::string stderrText = takeString(err);
        Engine* engine = self->engine;
        if (!done) {
          // Covers failed I/O and cancellation through cancellable_; the child is forced to exit
          // so it does not outlive the failed exchange.
          g_subprocess_force_exit(G_SUBPROCESS(source));
          engine->wallet_.settle(self->transaction, std::nullopt, "the signer failed: " + failed.message());
        } else if (!g_subprocess_get_if_exited(G_SUBPROCESS(source)) ||
                   g_subprocess_get_exit_status(G_SUBPROCESS(source)) != 0 || stdoutText.size() != 65) {
          engine->wallet_.settle(self->transaction, std::nullopt, "the signer refused: " + trimmed(stderrText));
        } else {
          engine->wallet_.settle(self->transaction, stdoutText.substr(0, 64), "");
        }
        // This frees the record self points to, so nothing may use self after this line.
        engine->signings_.remove_if([self](const auto& entry) { return entry.get() == self; });
      },
      signing.get());
  signings_.push_back(std::move(signing));
}

}  // namespace tarsel::standin
