// The engine as a child process: launched from the bundle, its announcement lines read as
// they come, its end noticed, and stopped in order on request. It reports through the
// callbacks it is given; it never looks at windows or menus.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/glib_ptr.h"
#include "common/i18n.h"
#include "common/source_holder.h"
#include "engine/announcements.h"

namespace tarsel {

// What the engine's own lines and its end mean to the rest of the host.
struct EngineEvents {
  // The engine could not be launched; the text is for the user.
  std::function<void(std::string_view message)> failedToStart;
  // An ENGINE line with a usable URL.
  std::function<void(const EngineEndpoint& endpoint)> announced;
  // A HOST line: the last endpoint announced (all empty before the first) and its payload.
  std::function<void(const EngineEndpoint& endpoint, const HostAnnouncement& host)> hostAnnounced;
  // The engine ended while nobody had asked it to.
  std::function<void()> endedUnasked;
  // An orderly stop is over: the engine ended, or the grace time ran out.
  std::function<void()> stopped;
};

// Fixed texts of the supervisor, shown to the user and printed on standard error.
inline constexpr Text kEngineMissing{
    N_("The engine or the signer is missing from the app bundle. Install Tarsel Wallet again.")};
// TRANSLATORS: + the system's description of why the program could not be started.
inline constexpr Text kEngineCouldNotStart{N_("The engine could not start: ")};
inline constexpr Text kEngineStopped{N_("The engine stopped. Quit and open Tarsel Wallet again.")};

class EngineSupervisor {
 public:
  explicit EngineSupervisor(EngineEvents events);
  EngineSupervisor(const EngineSupervisor&) = delete;
  EngineSupervisor& operator=(const EngineSupervisor&) = delete;
  // Cancels the reads and the wait; the engine itself ends with its standard input.
  ~EngineSupervisor();

  // Launches the engine from the bundle the running program sits in; false (after
  // `failedToStart`) when it could not be.
  bool start();
  // Asks a running engine to stop (end of its input), sending SIGTERM after the grace
  // time. False when there is nothing to stop: `stopped` will not be called then.
  bool stop();

  // The lines of one chunk of the engine's standard output.
  void readOutput(std::span<const std::byte> chunk);

 private:
  static void onOutput(GObject* source, GAsyncResult* result, gpointer self);
  static void onExit(GObject* source, GAsyncResult* result, gpointer self);
  void readNext(GInputStream* stream);
  void exited();
  void graceOver();

  EngineEvents events_;
  GObjectPtr<GCancellable> cancellable_;
  GObjectPtr<GSubprocess> process_;
  GObjectPtr<GOutputStream> input_;
  LineBuffer lines_;
  EngineEndpoint endpoint_;  // the last one announced
  SourceHolder grace_;
  bool exited_ = false;
  bool stopping_ = false;
};

}  // namespace tarsel
