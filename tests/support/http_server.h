// A SoupServer on 127.0.0.1 with its own thread and main context, for tests of code that
// talks HTTP: it records every request and serves canned answers per path.
#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarsel::test {

struct HttpRequest {
  std::string method;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // by lower-case name; repeats joined with ", "
  std::string body;

  // The value of a request header, by any spelling of its name.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpAnswer {
  guint status = 200;
  std::string body;                    // sent as application/json
  std::string location;                // a Location header when not empty (redirects)
  bool stall = false;                  // never answer
  std::chrono::milliseconds delay{0};  // answer only after this long
};

class HttpServer {
 public:
  // Sees each request as it is recorded, on the server's thread, in arrival order.
  using Observer = std::function<void(const HttpRequest&)>;

  // fallback: the answer for paths without a canned one.
  explicit HttpServer(HttpAnswer fallback = {}, Observer observer = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:<port>/"
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void answer(const std::string& path, HttpAnswer answer);
  void answer(const std::string& path, guint status, std::string body);
  // What arrived so far, in order; only those for one path when it is given.
  std::vector<HttpRequest> requests(const std::string& path = "");

 private:
  struct Delayed;
  void run(std::promise<guint>& port);
  void handle(SoupServerMessage* msg, const char* path);
  static void respond(SoupServerMessage* msg, const HttpAnswer& answer);

  const HttpAnswer fallback_;
  const Observer observer_;
  std::thread thread_;
  guint port_ = 0;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool stopping_ = false;  // only touched on the server's thread
  std::mutex mutex_;
  std::map<std::string, HttpAnswer> canned_;
  std::vector<HttpRequest> requests_;
};

}  // namespace tarsel::test
