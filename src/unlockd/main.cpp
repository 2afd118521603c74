// tarsel-wallet-unlockd: the system service that uses a user's TPM key for that user's
// process only after a real finger match. Started by D-Bus activation, as root.
#include "unlockd/bus.h"
#include "unlockd/service.h"

#include <glib-unix.h>
#include <glib.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

struct Run {
  GMainLoop* loop = nullptr;
  int status = 0;
};

void quit(Run& run, int status) {
  run.status = status;
  g_main_loop_quit(run.loop);
}

// Tells systemd (when it started us, NOTIFY_SOCKET is set) that this instance is going:
// a start request that comes meanwhile then waits for the exit instead of being taken as
// already done, and giving up the bus name does not get the process killed.
void tellStopping() {
  const char* path = g_getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
  struct sockaddr_un address {};
  const std::size_t length = std::strlen(path);
  if (length >= sizeof(address.sun_path)) return;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = '\0';  // an abstract socket
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  constexpr std::string_view kStopping = "STOPPING=1";
  (void)::sendto(fd, kStopping.data(), kStopping.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length));
  ::close(fd);
}

// The descriptors the process may have open, the soft limit raised to the hard one.
rlim_t openFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
    (void)::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

}  // namespace

int main(int argc, char** argv) {
  gchar* stateDir = nullptr;
  gchar* tcti = nullptr;
  gint timeLimit = 60;
  gint idleExit = 300;
  gint coolDown = 60;
  const GOptionEntry entries[] = {
      {"state-dir", 0, 0, G_OPTION_ARG_FILENAME, &stateDir,
       "Folder of the per-user secrets (default /var/lib/tarsel-wallet)", "DIR"},
      {"tcti", 0, 0, G_OPTION_ARG_STRING, &tcti, "The TPM to use, as a TCTI (default device:/dev/tpmrm0)", "SPEC"},
      {"time-limit", 0, 0, G_OPTION_ARG_INT, &timeLimit, "Seconds a verification may run (default 60)", "SECONDS"},
      {"idle-exit", 0, 0, G_OPTION_ARG_INT, &idleExit,
       "Exit after this many seconds without a verification; the bus starts it again (default 300, 0: never)",
       "SECONDS"},
      {"cool-down", 0, 0, G_OPTION_ARG_INT, &coolDown,
       "Seconds a user waits after leaving verifications without a finger three times in a row (default 60)",
       "SECONDS"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  GOptionContext* context = g_option_context_new("- the Tarsel Wallet fingerprint unlock service");
  g_option_context_add_main_entries(context, entries, nullptr);
  GError* error = nullptr;
  const bool parsed = g_option_context_parse(context, &argc, &argv, &error) != FALSE;
  g_option_context_free(context);
  const std::unique_ptr<gchar, decltype(&g_free)> ownedDir(stateDir, &g_free);
  const std::unique_ptr<gchar, decltype(&g_free)> ownedTcti(tcti, &g_free);
  if (!parsed) {
    std::fprintf(stderr, "tarsel-wallet-unlockd: %s\n", error->message);
    g_error_free(error);
    return 2;
  }
  tarsel::unlock::ServiceOptions options;
  if (stateDir != nullptr) options.stateDir = stateDir;
  if (tcti != nullptr) options.tcti = tcti;
  if (options.stateDir.empty() || options.stateDir.front() != '/' || options.tcti.empty() || timeLimit < 1 ||
      timeLimit > 3600 || idleExit < 0 || idleExit > 86400 || coolDown < 0 || coolDown > 3600) {
    std::fprintf(stderr,
                 "tarsel-wallet-unlockd: the state folder must be absolute, the TCTI not empty, the time limit 1 to "
                 "3600 s, the idle exit 0 to 86400 s, the cool-down 0 to 3600 s\n");
    return 2;
  }
  options.timeLimitSeconds = static_cast<unsigned>(timeLimit);
  options.admission.coolDownSeconds = static_cast<unsigned>(coolDown);
  options.flood.total = tarsel::unlock::heldCallsWithin(openFileLimit(), options.flood.total);

  // A message's buffer is as large as the caller made it (up to the bus's limit): such
  // buffers are mapped and given back whole when freed, never kept in the heap, which
  // glibc would otherwise start doing after the first one.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  // The process makes the secret files; nothing it creates is for anyone else.
  umask(077);
  // A caller may close its end of the channel early: the send must fail, not end the
  // service.
  std::signal(SIGPIPE, SIG_IGN);

  sd_bus* opened = nullptr;
  if (const int r = sd_bus_open_system(&opened); r < 0) {
    std::fprintf(stderr, "tarsel-wallet-unlockd: no system bus: %s\n", std::strerror(-r));
    return 1;
  }
  const tarsel::unlock::BusPtr bus(opened);

  Run run;
  run.loop = g_main_loop_new(nullptr, FALSE);
  {
    tarsel::unlock::Service service(bus.get(), options);
    std::string why;
    if (!service.exportObject(why)) {
      std::fprintf(stderr, "tarsel-wallet-unlockd: %s\n", why.c_str());
      g_main_loop_unref(run.loop);
      return 1;
    }
    // Before the main loop runs, the one call that may wait: nothing else is served yet.
    if (const int r = sd_bus_request_name(bus.get(), tarsel::unlock::kBusName, 0); r < 0) {
      std::fprintf(stderr, "tarsel-wallet-unlockd: the bus name is taken or not allowed: %s\n", std::strerror(-r));
      g_main_loop_unref(run.loop);
      return 1;
    }
    const tarsel::unlock::BusSource source(bus.get(), [&run] {
      std::fprintf(stderr, "tarsel-wallet-unlockd: the bus connection ended\n");
      quit(run, 1);
    });
    // Kept until the end, where they are removed.
    const auto stop = [](gpointer data) -> gboolean {
      quit(*static_cast<Run*>(data), 0);
      return G_SOURCE_CONTINUE;
    };
    // Nothing is kept in memory between verifications: when idle, the process can go. It
    // gives up the name first, so new callers start a new instance, and ends as soon as a
    // caller that already had its unique name has been served too (checked each second).
    struct Idle {
      Run* run;
      tarsel::unlock::Service* service;
      sd_bus* bus;
      guint source = 0;
      bool idleBefore = false;
    } idle{&run, &service, bus.get()};
    if (idleExit > 0) {
      idle.source = g_timeout_add_seconds(static_cast<guint>(idleExit), [](gpointer data) -> gboolean {
        auto* state = static_cast<Idle*>(data);
        const bool idleNow = state->service->idle();
        // Idle at two checks in a row: a whole period ended without a verification.
        if (!idleNow || !state->idleBefore) {
          state->idleBefore = idleNow;
          return G_SOURCE_CONTINUE;
        }
        tellStopping();
        // Not waited for: the reply, whenever it comes, changes nothing here.
        sd_bus_release_name_async(state->bus, nullptr, tarsel::unlock::kBusName, nullptr, nullptr);
        state->source = g_timeout_add_seconds(1, [](gpointer data) -> gboolean {
          auto* state = static_cast<Idle*>(data);
          if (!state->service->idle()) return G_SOURCE_CONTINUE;
          quit(*state->run, 0);
          state->source = 0;
          return G_SOURCE_REMOVE;
        }, state);
        return G_SOURCE_REMOVE;
      }, &idle);
    }
    const guint term = g_unix_signal_add(SIGTERM, stop, &run);
    const guint interrupt = g_unix_signal_add(SIGINT, stop, &run);
    g_main_loop_run(run.loop);
    if (idle.source != 0) g_source_remove(idle.source);
    g_source_remove(term);
    g_source_remove(interrupt);
  }
  g_main_loop_unref(run.loop);
  return run.status;
}
