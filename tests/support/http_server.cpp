/*
 * Runs a local HTTP test server on its own thread, with a private GLib main context. It logs each
 * request and answers from a canned answer for the path or from a fallback. The constructor starts
 * run() and blocks until the listening port is known. The destructor queues a quit on that context
 * and joins the thread. handle() runs on the server thread while answer() and requests() run on
 * the test thread, so mutex_ guards the canned answers, the log and the observer call.
 */
#include "support/http_server.h"

#include "common/glib_ptr.h"

#include <algorithm>
#include <cctype>
#include <memory>

namespace tarsel::test {
namespace {

// Header names are lower-cased both when stored and when looked up, which makes header()
// case-insensitive. The unsigned char cast keeps tolower defined for bytes above 127.
std::string lowerCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// A repeated header comes back as one value joined with ", ", as handle stored it.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  if (auto it = headers.find(lowerCase(name)); it != headers.end()) return it->second;
  return std::nullopt;
}

// An answer held back for a while: the message stays paused until the timer fires.
struct HttpServer::Delayed {
  // The timer's source owns this record, and its destroy notify deletes it.
  HttpServer* server;
  GObjectPtr<SoupServerMessage> msg;
  HttpAnswer answer;
};

HttpServer::HttpServer(HttpAnswer fallback, Observer observer)
    : fallback_(std::move(fallback)), observer_(std::move(observer)) {
  // The promise lives on this frame, and get() blocks until run() sets it. run() assigns context_
  // and loop_ before that, so once this returns the destructor can use them.
  std::promise<guint> port;
  thread_ = std::thread([this, &port] { run(port); });
  port_ = port.get_future().get();
}

HttpServer::~HttpServer() {
  // The quit is posted to the server's context, so g_main_loop_quit runs on the server thread.
  g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, loop_);
  thread_.join();
}

void HttpServer::answer(const std::string& path, HttpAnswer answer) {
  // A later answer for the same path replaces the earlier one.
  const std::scoped_lock lock(mutex_);
  canned_[path] = std::move(answer);
}

void HttpServer::answer(const std::string& path, guint status, std::string body) {
  answer(path, HttpAnswer{status, std::move(body)});
}

// Returns copies taken under the lock, so the test can read them while the server keeps logging.
// An empty path selects every request.
std::vector<HttpRequest> HttpServer::requests(const std::string& path) {
  const std::scoped_lock lock(mutex_);
  std::vector<HttpRequest> out;
  for (const auto& r : requests_) {
    if (path.empty() || r.path == path) out.push_back(r);
  }
  return out;
}

void HttpServer::run(std::promise<guint>& port) {
  context_ = g_main_context_new();
  // Pushing the context as thread default before the server is created makes libsoup attach its
  // sources here rather than to the global context.
  g_main_context_push_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  GObjectPtr<SoupServer> server = adopt(soup_server_new(nullptr, nullptr));
  soup_server_add_handler(
      server.get(), nullptr,
      [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
        static_cast<HttpServer*>(self)->handle(msg, path);
      },
      this, nullptr);
  ErrorSlot error;
  // Port 0 asks for any free port. If listening fails there are no URIs, and the constructor
  // receives 0.
  soup_server_listen_local(server.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, error.out());
  GSList* uris = soup_server_get_uris(server.get());
  port.set_value(uris != nullptr ? static_cast<guint>(g_uri_get_port(static_cast<GUri*>(uris->data))) : 0);
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  // Blocks until the destructor's quit arrives.
  g_main_loop_run(loop_);
  // Set before the drain below, so delayed timers that still fire skip responding.
  stopping_ = true;
  soup_server_disconnect(server.get());
  server.reset();
  // Runs pending sources without blocking, including destroy notifies that free Delayed records,
  // before the loop and context are released.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

void HttpServer::handle(SoupServerMessage* msg, const char* path) {
  HttpRequest r;
  r.method = soup_server_message_get_method(msg);
  r.path = path;
  if (const char* q = g_uri_get_query(soup_server_message_get_uri(msg))) r.query = q;
  soup_message_headers_foreach(
      soup_server_message_get_request_headers(msg),
      [](const char* name, const char* value, gpointer data) {
        auto& headers = *static_cast<std::map<std::string, std::string>*>(data);
        // try_emplace keeps the first value and later duplicates are appended: two Accept headers
        // a and b give "a, b".
        auto [it, added] = headers.try_emplace(lowerCase(name), value);
        if (!added) it->second.append(", ").append(value);
      },
      &r.headers);
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  if (body != nullptr && body->length > 0) r.body.assign(body->data, static_cast<std::size_t>(body->length));
  // Starts from the fallback; a canned answer for exactly this path overrides it.
  HttpAnswer answer = fallback_;
  {
    const std::scoped_lock lock(mutex_);
    // The observer runs on the server thread with mutex_ held, before the request joins the log.
    if (observer_) observer_(r);
    requests_.push_back(std::move(r));
    if (auto it = canned_.find(path); it != canned_.end()) answer = it->second;
  }
  // A stalled message is paused and never resumed here, so the client waits until it gives up or
  // the server stops.
  if (answer.stall) {
    soup_server_message_pause(msg);
    return;
  }
  if (answer.delay > std::chrono::milliseconds::zero()) {
    soup_server_message_pause(msg);
    const auto ms = static_cast<guint>(answer.delay.count());
    // The record goes to the timer as a raw pointer; the source's destroy notify turns it back
    // into a unique_ptr and frees it, whether or not the timer fired.
    auto delayed = std::make_unique<Delayed>(Delayed{this, retain(msg), std::move(answer)});
    GSource* timer = g_timeout_source_new(ms);
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          auto* d = static_cast<Delayed*>(data);
          if (!d->server->stopping_) {
            respond(d->msg.get(), d->answer);
            soup_server_message_unpause(d->msg.get());
          }
          return G_SOURCE_REMOVE;
        },
        delayed.release(), [](gpointer data) { std::unique_ptr<Delayed>(static_cast<Delayed*>(data)).reset(); });
    // Attached to the server's own context, so the timer fires on the server thread.
    g_source_attach(timer, context_);
    g_source_unref(timer);
    return;
  }
  respond(msg, answer);
}

void HttpServer::respond(SoupServerMessage* msg, const HttpAnswer& answer) {
  // Every body is sent as application/json, whatever it holds, and is copied into the message.
  // Location is set only when a location is given.
  soup_server_message_set_status(msg, answer.status, nullptr);
  if (!answer.location.empty()) {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Location", answer.location.c_str());
  }
  soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, answer.body.data(), answer.body.size());
}

}  // namespace tarsel::test
