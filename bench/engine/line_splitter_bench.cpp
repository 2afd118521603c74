// Throughput of the engine output splitter: 100 MB of short lines, and one 100 MB line,
// both in 64 KiB chunks as the pipe delivers them, five runs each, alternating.
// Fails below 500 MB/s (median).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "engine/announcements.h"

namespace {

// Rates use decimal megabytes (bytes / 1e6), so 10^8 bytes in one second reads as 100 MB/s; chunks
// are 65536 bytes.
constexpr std::size_t kTotal = 100u * 1000u * 1000u;
constexpr std::size_t kChunk = 64u * 1024u;
constexpr double kTargetMBps = 500.0;
constexpr int kRuns = 5;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

// Each chunk is appended, then every complete line is drained before the next chunk, so a line
// split at a chunk boundary is finished by a later append. For the one-line case, 100,000,001
// bytes make 1526 chunks, and the last one holds 57,601 bytes because substr clamps.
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
  // This line is 40 bytes, so 2,500,000 appends reach exactly 10^8 bytes; the reserve's extra 64
  // bytes cover an overshoot without reallocating.
  const std::string_view line = "ENGINE {\"url\":\"http://127.0.0.1:4000/\"}\n";
  while (shortLines.size() < kTotal) shortLines += line;
  // With the newline, this is 100,000,001 bytes, which split into exactly one line.
  std::string oneLine(kTotal, 'x');
  oneLine += '\n';

  struct Case {
    const char* name;
    const std::string* stream;
    std::size_t expectedLines;
    std::vector<double> rates;
  };
  Case cases[] = {{"short lines", &shortLines, shortLines.size() / line.size(), {}},
                  {"one 100 MB line", &oneLine, 1, {}}};
  // Alternating runs, so that load on the machine falls on both cases alike.
  bool linesRight = true;
  for (int run = 0; run < kRuns; ++run) {
    for (Case& c : cases) {
      std::size_t lines = 0;
      c.rates.push_back(megabytesPerSecond(*c.stream, lines));
      linesRight = linesRight && lines == c.expectedLines;
    }
  }
  bool ok = linesRight;
  // The short-lines median is the reference, so its own row prints 1.00 times.
  const double reference = median(cases[0].rates);
  for (Case& c : cases) {
    const double rate = median(c.rates);
    const bool pass = rate >= kTargetMBps;
    std::printf("%-16s median %6.0f MB/s (spread %.0f-%.0f, n=%d), %.2f times the short lines, %.2f times the "
                "target of %.0f MB/s: %s\n",
                c.name, rate, *std::min_element(c.rates.begin(), c.rates.end()),
                *std::max_element(c.rates.begin(), c.rates.end()), kRuns, rate / reference, rate / kTargetMBps,
                kTargetMBps, pass ? "met" : "MISSED");
    ok = ok && pass;
  }
  if (!linesRight) std::printf("MISSED: a case split into the wrong number of lines\n");
  // Exit code 1 if any median missed the target or any run miscounted its lines.
  return ok ? 0 : 1;
}
