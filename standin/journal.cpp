#include "journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tarsel::standin {

Journal::Journal(const std::string& path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("cannot open the journal " + path + ": " + std::strerror(errno));
}

Journal::Journal(Journal&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Journal& Journal::operator=(Journal&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

void Journal::start(std::span<const char* const> argv) {
  nlohmann::json args = nlohmann::json::array();
  for (const char* arg : argv) args.push_back(arg);
  writeLine({{"argv", std::move(args)}, {"pid", static_cast<long>(::getpid())}});
}

void Journal::request(const nlohmann::json& entry) { writeLine(entry); }

void Journal::writeLine(const nlohmann::json& entry) {
  if (fd_ < 0) return;
  // Bodies and headers are whatever the client sent: bytes that are not UTF-8 become
  // U+FFFD rather than losing the line.
  std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  // One write per line: with O_APPEND a reader never sees half a line from us.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd_, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a journal that cannot be written must not stop the engine
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace tarsel::standin
