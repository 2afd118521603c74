// How the stand-in engine misbehaves on purpose, for tests of the host. The shape of
// TARSEL_STANDIN_SCENARIO is described at the top of scenario.cpp.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel::standin {

// A chosen answer (or only a delay) for one endpoint.
struct EndpointOverride {
  std::optional<std::string> method;  // only requests with this method; any when absent
  std::optional<unsigned> status;     // with `body`: replaces the real answer
  std::optional<std::string> body;
  std::string contentType = "application/json";
  unsigned delayMs = 0;

  bool replacesAnswer() const noexcept { return status.has_value() || body.has_value(); }
};

struct Scenario {
  // Announcement.
  unsigned delayMs = 0;
  std::size_t splitBytes = 0;
  unsigned splitPauseMs = 0;
  bool crlf = false;
  std::vector<std::string> before;  // raw lines, without line ends
  std::vector<std::string> after;
  bool engineLine = true;
  bool hostLine = true;
  std::optional<std::string> url;
  std::optional<std::string> token;
  std::optional<std::string> biometricFile;

  // Life.
  std::optional<unsigned> exitAfterMs;
  int exitCode = 1;
  bool ignoreEof = false;
  bool ignoreTerm = false;

  // Wallet pace.
  unsigned blockIntervalMs = 3000;

  // Keyed by path without the leading slash and without the query, e.g. "api/state".
  std::map<std::string, EndpointOverride, std::less<>> endpoints;

  const EndpointOverride* endpointFor(std::string_view path, std::string_view method) const;
};

struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An empty text is the well-behaved engine. Throws ScenarioError on anything it does not
// understand, so that a mistyped knob fails the test that set it.
Scenario parseScenario(std::string_view json);

// The bytes written to standard output, in the writes the scenario asks for.
struct OutputPiece {
  std::string bytes;
  unsigned pauseBeforeMs = 0;
};
std::vector<OutputPiece> announcementPieces(const Scenario& scenario, std::string_view url,
                                            std::string_view token, std::string_view biometricFile);

}  // namespace tarsel::standin
