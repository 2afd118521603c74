// Throughput of the engine output splitter: 100 MB of short lines, and one 100 MB line,
// both in 64 KiB chunks as the pipe delivers them. Fails below 500 MB/s.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "engine/announcements.h"

namespace {

constexpr std::size_t kTotal = 100u * 1000u * 1000u;
constexpr std::size_t kChunk = 64u * 1024u;
constexpr double kTargetMBps = 500.0;

double megabytesPerSecond(const std::string& stream, std::size_t& lines) {
  const auto start = std::chrono::steady_clock::now();
  tarsel::LineBuffer buffer;
  lines = 0;
  for (std::size_t at = 0; at < stream.size(); at += kChunk) {
    buffer.append(std::string_view(stream).substr(at, kChunk));
    while (auto line = buffer.nextLine()) ++lines;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<double>(stream.size()) / 1e6 / elapsed.count();
}

}  // namespace

int main() {
  std::string shortLines;
  shortLines.reserve(kTotal + 64);
  const std::string_view line = "ENGINE {\"url\":\"http://127.0.0.1:4000/\"}\n";
  while (shortLines.size() < kTotal) shortLines += line;
  std::string oneLine(kTotal, 'x');
  oneLine += '\n';

  struct Case {
    const char* name;
    const std::string* stream;
    std::size_t expectedLines;
  };
  const Case cases[] = {{"short lines", &shortLines, shortLines.size() / line.size()},
                        {"one 100 MB line", &oneLine, 1}};
  bool ok = true;
  for (const Case& c : cases) {
    std::size_t lines = 0;
    const double rate = megabytesPerSecond(*c.stream, lines);
    const bool pass = rate >= kTargetMBps && lines == c.expectedLines;
    std::printf("%-16s %8.0f MB/s  %zu lines  %s\n", c.name, rate, lines, pass ? "ok" : "BELOW TARGET");
    ok = ok && pass;
  }
  return ok ? 0 : 1;
}
