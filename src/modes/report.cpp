/*
 * Turns environment values and window facts into the wait times and text lines of the unattended
 * modes. Only `pathOf` depends on another library, GLib's URI parser; the other functions compute
 * plain values.
 */
#include "modes/report.h"

#include <cmath>
#include <limits>

#include "common/number.h"
#include "common/glib_ptr.h"

namespace tarsel {

double snapshotDelaySeconds(const char* value) {
  // An unset variable means no delay. A negative number passes through and is turned into no wait
  // by delayMilliseconds.
  if (value == nullptr) return 0;
  const auto parsed = parseWholeDouble(value);
  // "nan" and "inf" parse as numbers but are no waiting time; treat them as none.
  if (!parsed || !std::isfinite(*parsed)) return 0;
  return *parsed;
}

unsigned delayMilliseconds(double seconds) {
  // Written as !(x > 0) so that zero, negatives and NaN all give 0.
  if (!(seconds > 0)) return 0;
  // Rounded up, so a tiny positive delay still waits: 0.0001 s becomes 1 ms and 1.5 s becomes 1500
  // ms.
  const double ms = std::ceil(seconds * 1000.0);
  constexpr double cap = static_cast<double>(std::numeric_limits<unsigned>::max());
  // Example: 1e10 s would be 1e13 ms, so it is capped at the largest unsigned value.
  return ms >= cap ? std::numeric_limits<unsigned>::max() : static_cast<unsigned>(ms);
}

std::string probeLine(const std::optional<std::string>& result, std::string_view error) {
  std::string line = "probe: ";
  line += result ? *result : std::string("nil");
  line += ' ';
  line += error;
  line += '\n';
  return line;
}

std::string pathOf(std::string_view uri) {
  if (uri.empty()) return {};
  const std::string text(uri);
  // G_URI_FLAGS_ENCODED keeps any percent-escapes in the path as they were written.
  GUriPtr parsed(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!parsed) return {};
  return g_uri_get_path(parsed.get());
}

namespace {

std::string whole(double points) {
  if (!std::isfinite(points)) return "0";
  // Truncated toward zero: 799.7 points prints as "799".
  return std::to_string(static_cast<long long>(std::trunc(points)));
}

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string smokeLine(const WindowReport& report) {
  std::string line = "window " + whole(report.width) + "x" + whole(report.height);
  line += std::string(" visible=") + flag(report.visible);
  line += std::string(" on_screen=") + flag(report.onScreen);
  line += std::string(" key=") + flag(report.key);
  line += " page=" + pathOf(report.pageURI);
  line += " title=" + report.title;
  line += '\n';
  return line;
}

}  // namespace tarsel
