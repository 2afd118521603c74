// derevo-zizuva-zuvara: the stand-in wallet engine that the host starts.
//
//   derevo-zizuva-zuvara --ui <page folder> --signer <signer> [--exit-with-parent]
//
// Environment: TARSEL_STANDIN_SCENARIO (deliberate misbehaviour, see scenario.cpp) and
// TARSEL_STANDIN_JOURNAL (a file that gets one JSON line per request, see journal.h).
// Exit status: 0 after a stop request, 2 when it cannot start, or the scenario's choice.
#include <unistd.h>

#include <csignal>
#include <exception>
#include <iostream>
#include <span>

#include "engine.h"

int main(int argc, char** argv) {
  using namespace tarsel::standin;
  const pid_t parent = ::getppid();
  // A host that stopped reading must not kill us with SIGPIPE mid-announcement.
  std::signal(SIGPIPE, SIG_IGN);
  const std::span<const char* const> args(const_cast<const char* const*>(argv), static_cast<std::size_t>(argc));
  try {
    Journal journal;
    if (const char* path = g_getenv("TARSEL_STANDIN_JOURNAL"); path != nullptr && *path != '\0') {
      journal = Journal(path);
      journal.start(args);
    }
    Options options = parseOptions(args.subspan(1));
    options.parentAtStart = parent;
    const char* scenarioText = g_getenv("TARSEL_STANDIN_SCENARIO");
    Scenario scenario = parseScenario(scenarioText != nullptr ? scenarioText : "");
    Engine engine(std::move(options), std::move(scenario), std::move(journal));
    return engine.run();
  } catch (const ScenarioError& error) {
    std::cerr << "derevo-zizuva-zuvara: TARSEL_STANDIN_SCENARIO: " << error.what() << '\n';
  } catch (const std::exception& error) {
    std::cerr << "derevo-zizuva-zuvara: " << error.what() << '\n';
  }
  return 2;
}
