// For the flow tests: a journal shared by the prompt and the engine, a journaling HTTP
// engine on the loopback address, and swtpm.
#pragma once

#include "common/glib_ptr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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

struct EngineRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
};

// A SoupServer on 127.0.0.1 with its own thread: canned answers per path (200 {"ok":true}
// for the rest), every request journaled.
class Engine {
 public:
  explicit Engine(Journal& journal) : journal_(journal) {
    std::promise<guint> port;
    thread_ = std::thread([this, &port] { run(port); });
    port_ = port.get_future().get();
  }
  ~Engine() {
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  void answer(const std::string& path, guint status, std::string body) {
    const std::scoped_lock lock(mutex_);
    canned_[path] = {status, std::move(body)};
  }
  std::vector<EngineRequest> requests(const std::string& path = "") {
    const std::scoped_lock lock(mutex_);
    std::vector<EngineRequest> out;
    for (const auto& r : requests_) {
      if (path.empty() || r.path == path) out.push_back(r);
    }
    return out;
  }

 private:
  void run(std::promise<guint>& port) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GObjectPtr<SoupServer> server = adopt(soup_server_new(nullptr, nullptr));
    soup_server_add_handler(server.get(), nullptr, &Engine::handle, this, nullptr);
    ErrorSlot error;
    soup_server_listen_local(server.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, error.out());
    GSList* uris = soup_server_get_uris(server.get());
    port.set_value(uris != nullptr ? static_cast<guint>(g_uri_get_port(static_cast<GUri*>(uris->data))) : 0);
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    g_main_loop_run(loop_);
    soup_server_disconnect(server.get());
    server.reset();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<Engine*>(data);
    EngineRequest r;
    r.method = soup_server_message_get_method(msg);
    r.path = path;
    if (const char* q = g_uri_get_query(soup_server_message_get_uri(msg))) r.query = q;
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    if (body != nullptr && body->length > 0) r.body.assign(body->data, static_cast<std::size_t>(body->length));
    std::pair<guint, std::string> canned{200, R"({"ok":true})"};
    {
      const std::scoped_lock lock(self->mutex_);
      self->journal_.add(r.method + " " + r.path);
      self->requests_.push_back(std::move(r));
      if (auto it = self->canned_.find(path); it != self->canned_.end()) canned = it->second;
    }
    soup_server_message_set_status(msg, canned.first, nullptr);
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, canned.second.data(),
                                     canned.second.size());
  }

  Journal& journal_;
  std::thread thread_;
  guint port_ = 0;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::map<std::string, std::pair<guint, std::string>> canned_;
  std::vector<EngineRequest> requests_;
};

// A private folder, removed with everything in it.
class Folder {
 public:
  Folder() {
    std::string templ = (std::filesystem::temp_directory_path() / "tarsel-fp-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// swtpm on two free loopback ports, its state in a private folder.
class Swtpm {
 public:
  Swtpm() {
    for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
      const int a = bind(0);
      const std::uint16_t p = portOf(a);
      const int b = p < 65535 ? bind(static_cast<std::uint16_t>(p + 1)) : -1;
      ::close(a);
      if (b >= 0) {
        ::close(b);
        port_ = p;
      }
    }
    if (port_ == 0) throw std::runtime_error("no two free ports");
    std::vector<std::string> args = {"swtpm",   "socket",
                                     "--tpm2",  "--server",
                                     "type=tcp,port=" + std::to_string(port_) + ",bindaddr=127.0.0.1",
                                     "--ctrl",  "type=tcp,port=" + std::to_string(port_ + 1) + ",bindaddr=127.0.0.1",
                                     "--tpmstate", "dir=" + state_.file(""),
                                     "--flags", "not-need-init,startup-clear"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "swtpm", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("swtpm did not start");
    for (int i = 0; i < 200 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~Swtpm() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Swtpm(const Swtpm&) = delete;
  Swtpm& operator=(const Swtpm&) = delete;
  std::string tcti() const { return "swtpm:host=127.0.0.1,port=" + std::to_string(port_); }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }
  static int bind(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static std::uint16_t portOf(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  static bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
  }

  Folder state_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tarsel::test
