// TARSEL_STANDIN_JOURNAL: a file to which the stand-in engine appends one JSON line per
// request, so that tests can see exactly what the host sent.
#pragma once

#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <string_view>

namespace tarsel::standin {

class Journal {
 public:
  Journal() = default;  // no file: every write is a no-op
  explicit Journal(const std::string& path);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  Journal(Journal&& other) noexcept;
  Journal& operator=(Journal&& other) noexcept;
  ~Journal();

  bool enabled() const noexcept { return fd_ >= 0; }

  // {"argv": [...], "pid": N}
  void start(std::span<const char* const> argv);
  // {"method", "path" (with the query), "headers": {name: value}, "body": text}
  void request(const nlohmann::json& entry);

 private:
  void writeLine(const nlohmann::json& entry);
  int fd_ = -1;
};

}  // namespace tarsel::standin
