// Pure pieces of the unattended modes: the snapshot delay, the probe line and the smoke line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarsel {

// TARSEL_SNAPSHOT_DELAY: a whole decimal number of seconds; anything else is 0.
double snapshotDelaySeconds(const char* value);

// Milliseconds to wait for a delay: negative waits for nothing, huge ones are capped.
unsigned delayMilliseconds(double seconds);

// "probe: <result> <error>" (a missing result is "nil", a missing error empty).
std::string probeLine(const std::optional<std::string>& result, std::string_view error);

struct WindowReport {
  double width = 0;
  double height = 0;
  bool visible = false;
  bool onScreen = false;
  bool key = false;
  std::string pageURI;  // the web view's URI, empty when it has none
  std::string title;
};

// "window WxH visible=… on_screen=… key=… page=<path> title=<title>" with a line feed.
std::string smokeLine(const WindowReport& report);

// The path part of a URI ("" for none or one that does not parse).
std::string pathOf(std::string_view uri);

}  // namespace tarsel
