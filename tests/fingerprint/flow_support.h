// For the flow tests: a journal shared by the prompt and the engine, and a journaling HTTP
// engine on the loopback address. The server, swtpm and private folders are in tests/support.
#pragma once

#include "support/files.h"
#include "support/http_server.h"
#include "support/swtpm.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarsel::test {

// What happened, in order, across threads: "prompt", "prompt closed", "POST /api/unlock".
class Journal {
 public:
  void add(std::string event) {
    const std::scoped_lock lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() {
    const std::scoped_lock lock(mutex_);
    return events_;
  }
  void clear() {
    const std::scoped_lock lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// The loopback HTTP server as the engine: 200 {"ok":true} for paths without a canned
// answer, and "<method> <path>" of every request added to the journal.
class Engine : public HttpServer {
 public:
  explicit Engine(Journal& journal)
      : HttpServer(HttpAnswer{200, R"({"ok":true})"},
                   [&journal](const HttpRequest& r) { journal.add(r.method + " " + r.path); }) {}
};

}  // namespace tarsel::test
