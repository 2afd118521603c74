// TARSEL_STANDIN_SCENARIO: one JSON object; every key is optional and an absent variable
// (or an empty one) is a well-behaved engine. Unknown keys and wrong types stop the engine
// at start with exit status 2 and a message on stderr, so a typo cannot pass unnoticed.
//
//   Announcement on standard output
//     "delay_ms": 1500            wait this long before writing the first byte
//     "split_bytes": 7            write the output in pieces of at most this many bytes...
//     "split_pause_ms": 100       ...with this pause before every piece but the first
//     "crlf": true                end the lines with "\r\n" instead of "\n"
//     "before": [line, ...]       lines written before the ENGINE line
//     "after":  [line, ...]       lines written after the HOST line
//                                 a line is a string (written as UTF-8) or {"hex": "ff fe 41"}
//                                 for raw bytes such as invalid UTF-8; the line end is added
//     "engine_line": false        leave out the ENGINE line
//     "host_line": false          leave out the HOST line
//     "url": "http://..."         announce this url instead of the real one (still served
//                                 on the real port)
//     "token": "t"                use this host token instead of a random one
//     "biometric_file": "/p"      announce this sealed-file path
//
//   Life of the process
//     "exit_after_ms": 2000       exit unasked this long after start...
//     "exit_code": 3              ...with this status (default 1)
//     "ignore_eof": true          keep running after end of input
//     "ignore_term": true         ignore SIGTERM too (that also defeats --exit-with-parent)
//
//   Wallet
//     "block_interval_ms": 100    how often the node makes progress (default 3000)
//
//   Answers, per path without the leading slash and without the query
//     "endpoints": {
//       "api/state": {"status": 500, "body": "{\"ok\": true}", "delay_ms": 200,
//                     "content_type": "application/json", "method": "GET"}
//     }
//     "status" and/or "body" replace the real answer (status defaults to 200, body to
//     empty); with only "delay_ms" the real answer is given, late. "method" limits the
//     entry to one method. The request is journaled either way, and an override is
//     answered without looking at the host token.
#include "scenario.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <initializer_list>
#include <limits>

namespace tarsel::standin {

namespace {

using nlohmann::json;

void requireKnownKeys(const json& object, std::string_view where,
                      std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      throw ScenarioError("unknown key \"" + key + "\" in " + std::string(where));
    }
  }
}

unsigned readUnsigned(const json& value, std::string_view key) {
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<unsigned>::max()) {
    throw ScenarioError(std::string(key) + " must be a non-negative integer");
  }
  return value.get<unsigned>();
}

bool readBool(const json& value, std::string_view key) {
  if (!value.is_boolean()) throw ScenarioError(std::string(key) + " must be true or false");
  return value.get<bool>();
}

std::string readString(const json& value, std::string_view key) {
  if (!value.is_string()) throw ScenarioError(std::string(key) + " must be a string");
  return value.get<std::string>();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const int lower = std::tolower(static_cast<unsigned char>(c));
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

// White space between byte pairs is allowed so that tests can write "ff fe 41".
std::string decodeHex(std::string_view text) {
  std::string bytes;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (high >= 0) throw ScenarioError("hex line: a byte is split by white space");
      continue;
    }
    const int digit = hexDigit(c);
    if (digit < 0) throw ScenarioError("hex line: not a hex digit");
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<char>((high << 4) | digit));
      high = -1;
    }
  }
  if (high >= 0) throw ScenarioError("hex line: odd number of digits");
  return bytes;
}

std::vector<std::string> readLines(const json& value, std::string_view key) {
  if (!value.is_array()) throw ScenarioError(std::string(key) + " must be an array of lines");
  std::vector<std::string> lines;
  for (const json& item : value) {
    if (item.is_string()) {
      lines.push_back(item.get<std::string>());
    } else if (item.is_object() && item.size() == 1 && item.contains("hex") && item["hex"].is_string()) {
      lines.push_back(decodeHex(item["hex"].get<std::string>()));
    } else {
      throw ScenarioError(std::string(key) + ": a line is a string or {\"hex\": \"...\"}");
    }
  }
  return lines;
}

EndpointOverride readEndpoint(const json& value, const std::string& path) {
  if (!value.is_object()) throw ScenarioError("endpoints[\"" + path + "\"] must be an object");
  requireKnownKeys(value, "endpoints[\"" + path + "\"]", {"status", "body", "delay_ms", "content_type", "method"});
  EndpointOverride entry;
  if (value.contains("status")) {
    const unsigned status = readUnsigned(value["status"], "status");
    if (status < 100 || status > 599) throw ScenarioError("status must be an HTTP status (100-599)");
    entry.status = status;
  }
  if (value.contains("body")) entry.body = readString(value["body"], "body");
  if (value.contains("delay_ms")) entry.delayMs = readUnsigned(value["delay_ms"], "delay_ms");
  if (value.contains("content_type")) entry.contentType = readString(value["content_type"], "content_type");
  if (value.contains("method")) entry.method = readString(value["method"], "method");
  return entry;
}

}  // namespace

const EndpointOverride* Scenario::endpointFor(std::string_view path, std::string_view method) const {
  const auto found = endpoints.find(path);
  if (found == endpoints.end()) return nullptr;
  if (found->second.method && *found->second.method != method) return nullptr;
  return &found->second;
}

Scenario parseScenario(std::string_view text) {
  Scenario scenario;
  if (text.empty()) return scenario;
  const json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) throw ScenarioError("not JSON");
  if (!root.is_object()) throw ScenarioError("the top level must be an object");
  requireKnownKeys(root, "the scenario",
                   {"delay_ms", "split_bytes", "split_pause_ms", "crlf", "before", "after", "engine_line",
                    "host_line", "url", "token", "biometric_file", "exit_after_ms", "exit_code", "ignore_eof",
                    "ignore_term", "block_interval_ms", "endpoints"});

  const auto has = [&](const char* key) { return root.contains(key); };
  if (has("delay_ms")) scenario.delayMs = readUnsigned(root["delay_ms"], "delay_ms");
  if (has("split_bytes")) scenario.splitBytes = readUnsigned(root["split_bytes"], "split_bytes");
  if (has("split_pause_ms")) scenario.splitPauseMs = readUnsigned(root["split_pause_ms"], "split_pause_ms");
  if (has("crlf")) scenario.crlf = readBool(root["crlf"], "crlf");
  if (has("before")) scenario.before = readLines(root["before"], "before");
  if (has("after")) scenario.after = readLines(root["after"], "after");
  if (has("engine_line")) scenario.engineLine = readBool(root["engine_line"], "engine_line");
  if (has("host_line")) scenario.hostLine = readBool(root["host_line"], "host_line");
  if (has("url")) scenario.url = readString(root["url"], "url");
  if (has("token")) scenario.token = readString(root["token"], "token");
  if (has("biometric_file")) scenario.biometricFile = readString(root["biometric_file"], "biometric_file");
  if (has("exit_after_ms")) scenario.exitAfterMs = readUnsigned(root["exit_after_ms"], "exit_after_ms");
  if (has("exit_code")) {
    if (!root["exit_code"].is_number_integer() || root["exit_code"].get<std::int64_t>() < 0 ||
        root["exit_code"].get<std::int64_t>() > 255) {
      throw ScenarioError("exit_code must be an integer from 0 to 255");
    }
    scenario.exitCode = root["exit_code"].get<int>();
  }
  if (has("ignore_eof")) scenario.ignoreEof = readBool(root["ignore_eof"], "ignore_eof");
  if (has("ignore_term")) scenario.ignoreTerm = readBool(root["ignore_term"], "ignore_term");
  if (has("block_interval_ms")) {
    scenario.blockIntervalMs = readUnsigned(root["block_interval_ms"], "block_interval_ms");
    if (scenario.blockIntervalMs == 0) throw ScenarioError("block_interval_ms must be at least 1");
  }
  if (has("endpoints")) {
    const json& endpoints = root["endpoints"];
    if (!endpoints.is_object()) throw ScenarioError("endpoints must be an object");
    for (const auto& [path, value] : endpoints.items()) {
      if (path.starts_with('/')) throw ScenarioError("endpoint paths have no leading slash: " + path);
      scenario.endpoints.emplace(path, readEndpoint(value, path));
    }
  }
  return scenario;
}

std::vector<OutputPiece> announcementPieces(const Scenario& scenario, std::string_view url,
                                            std::string_view token, std::string_view biometricFile) {
  const std::string_view end = scenario.crlf ? "\r\n" : "\n";
  std::string output;
  for (const std::string& line : scenario.before) output.append(line).append(end);
  if (scenario.engineLine) {
    output.append("ENGINE ").append(json{{"url", url}}.dump()).append(end);
  }
  if (scenario.hostLine) {
    output.append("HOST ")
        .append(json{{"token", token}, {"biometric_file", biometricFile}}.dump())
        .append(end);
  }
  for (const std::string& line : scenario.after) output.append(line).append(end);

  std::vector<OutputPiece> pieces;
  if (output.empty()) return pieces;
  const std::size_t size = scenario.splitBytes > 0 ? scenario.splitBytes : output.size();
  for (std::size_t at = 0; at < output.size(); at += size) {
    pieces.push_back({output.substr(at, size), pieces.empty() ? scenario.delayMs : scenario.splitPauseMs});
  }
  return pieces;
}

}  // namespace tarsel::standin
