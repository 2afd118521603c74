/*
 * Runs a loopback HTTP server with libsoup on a GLib main loop, writes its announcement to
 * standard output in timed pieces, and stops on end of input, SIGTERM, SIGINT or a scenario exit
 * timer. Each request is journaled when the journal is enabled, then matched against the
 * scenario's endpoint overrides, which can replace the answer or hold the message back for a
 * delay. Otherwise paths outside /api/ are served as static files with GET or HEAD only, and /api/
 * paths become a Request for route. The Engine is the user data of every callback, and its
 * SourceId members remove their sources when it is destroyed.
 */
#include "engine.h"
#include "engine_parts.h"


#include <glib-unix.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <utility>

namespace tarsel::standin {

using nlohmann::json;

namespace {

// The content type of every answer sent through respondJson.
constexpr std::string_view kJsonType = "application/json";

struct HashTableUnref {
  void operator()(GHashTable* table) const noexcept {
    if (table != nullptr) g_hash_table_unref(table);
  }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

// Loops because write may take fewer bytes than asked, and retries on EINTR; any other error drops
// the rest of the bytes without a report.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nobody reads our output any more; the stop request will follow
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Only names of this machine's loopback: a page on another name that resolves here
// (DNS rebinding) must not reach the wallet.
bool loopbackHost(std::string_view host) {
  // Bracketed IPv6 form: "[::1]:8080" gives "::1" between the brackets and passes; a '[' with no
  // ']' fails.
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    return close != std::string_view::npos && host.substr(1, close - 1) == "::1";
  }
  // Strips any port before an exact match: "localhost:4321" becomes "localhost", while
  // "127.0.0.1.example" stays whole and fails.
  host = host.substr(0, host.find(':'));
  return host == "127.0.0.1" || host == "localhost";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Requests

// A message held back by a scenario delay.
struct Engine::Delayed {
  // chosen points into scenario_, which lives as long as the Engine; msg holds a reference so the
  // paused message outlives its client's handlers.
  Engine* engine = nullptr;
  GObjectPtr<SoupServerMessage> msg;
  const EndpointOverride* chosen = nullptr;
  SourceId timer;
  gulong finished = 0;
  gulong disconnected = 0;

  // Zeroing the ids makes a second call do nothing, so both the signal path and the timer path can
  // call it.
  void detach() {
    if (finished != 0) g_signal_handler_disconnect(msg.get(), finished);
    if (disconnected != 0) g_signal_handler_disconnect(msg.get(), disconnected);
    finished = disconnected = 0;
  }
};

// ---------------------------------------------------------------------------------------
// Life cycle

Engine::Engine(Options options, Scenario scenario, Journal journal)
    : options_(std::move(options)),
      scenario_(std::move(scenario)),
      journal_(std::move(journal)),
      files_(options_.ui),
      token_(scenario_.token ? *scenario_.token : randomHex(32)),
      biometricFile_(scenario_.biometricFile ? *scenario_.biometricFile : sealedFilePath()),
      loop_(g_main_loop_new(nullptr, FALSE), &g_main_loop_unref),
      cancellable_(adopt(g_cancellable_new())) {
  // Checked before the server exists, so a bad signer fails construction without anything
  // listening.
  if (!g_file_test(options_.signer.c_str(), G_FILE_TEST_IS_REGULAR) ||
      ::access(options_.signer.c_str(), X_OK) != 0) {
    throw std::runtime_error("the signer " + options_.signer + " is not an executable file");
  }

  server_ = adopt(soup_server_new("server-header", "derevo-zizuva-zuvara", nullptr));
  // A null path registers the handler for every path, so all requests reach onRequest.
  soup_server_add_handler(server_.get(), nullptr, &Engine::onRequest, this, nullptr);
  ErrorSlot error;
  // Port 0: the system picks a free one; IPv4 only, so that the URL names 127.0.0.1.
  if (!soup_server_listen_local(server_.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, error.out())) {
    throw std::runtime_error("cannot listen on 127.0.0.1: " + error.message());
  }
  GSList* uris = soup_server_get_uris(server_.get());
  // The port is read from the first URI the server reports; if it reports none, port_ stays 0 and
  // the check below throws.
  if (uris != nullptr) port_ = static_cast<unsigned>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  if (port_ == 0) throw std::runtime_error("the server did not say which port it got");
  url_ = "http://127.0.0.1:" + std::to_string(port_) + "/";
}

Engine::~Engine() {
  // Let cancelled signers report back, so that no process or task is left behind.
  g_cancellable_cancel(cancellable_.get());
  // Each iteration may block until some source is ready; the cap of 1000 keeps a signer that never
  // reports back from hanging the destructor.
  for (int spins = 0; !signings_.empty() && spins < 1000; ++spins) g_main_context_iteration(nullptr, TRUE);
  // Handlers are disconnected first so that a message finishing later cannot reach a destroyed
  // Delayed; clearing then removes each pending timer and drops each message reference.
  for (auto& held : delayed_) held->detach();
  delayed_.clear();
  if (server_) soup_server_disconnect(server_.get());
}

int Engine::run() {
  // With ignoreTerm, SIGTERM is ignored outright; otherwise it is delivered as a main-loop source.
  // SIGINT is watched in both cases.
  if (scenario_.ignoreTerm) {
    std::signal(SIGTERM, SIG_IGN);
  } else {
    termWatch_.reset(g_unix_signal_add(SIGTERM, &Engine::onStopSignal, this));
  }
  intWatch_.reset(g_unix_signal_add(SIGINT, &Engine::onStopSignal, this));

  if (options_.exitWithParent) {
    // The parent may have died before the request took effect; then no signal comes, but
    // we have been handed to init or to a subreaper already.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const pid_t parent = ::getppid();
    // A parent of 1 or one other than the parent at start means the parent is already gone: return
    // 0 without announcing or serving.
    if (parent == 1 || parent != options_.parentAtStart) return 0;
  }

  stdinWatch_.reset(g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                  &Engine::onStdin, this));
  // Advances the wallet's node every blockIntervalMs for as long as the loop runs.
  blockTimer_.reset(g_timeout_add(
      scenario_.blockIntervalMs,
      [](gpointer self) -> gboolean {
        static_cast<Engine*>(self)->wallet_.advanceNode();
        return G_SOURCE_CONTINUE;
      },
      this));
  if (scenario_.exitAfterMs) {
    exitTimer_.reset(g_timeout_add(
        *scenario_.exitAfterMs,
        [](gpointer self) -> gboolean {
          auto* engine = static_cast<Engine*>(self);
          // Forgotten before returning G_SOURCE_REMOVE, since GLib drops the source itself.
          engine->exitTimer_.forget();
          engine->quit(engine->scenario_.exitCode);
          return G_SOURCE_REMOVE;
        },
        this));
  }

  // A scenario URL, when given, is announced instead of the server's own.
  pieces_ = announcementPieces(scenario_, scenario_.url ? *scenario_.url : url_, token_, biometricFile_);
  announceNext();

  g_main_loop_run(loop_.get());
  return exitStatus_;
}

// A chain of one-shot timers: each writes one piece after its pause and then schedules the next.
// With pauses of 0 and 500, the first piece goes out on a coming turn of the loop and the second
// 500 ms after it; the chain ends once nextPiece_ reaches the end.
void Engine::announceNext() {
  if (nextPiece_ >= pieces_.size()) return;
  announceTimer_.reset(g_timeout_add(
      pieces_[nextPiece_].pauseBeforeMs,
      [](gpointer self) -> gboolean {
        auto* engine = static_cast<Engine*>(self);
        engine->announceTimer_.forget();
        writeAll(STDOUT_FILENO, engine->pieces_[engine->nextPiece_++].bytes);
        engine->announceNext();
        return G_SOURCE_REMOVE;
      },
      this));
}

// A later call before the loop returns overwrites the status.
void Engine::quit(int status) {
  exitStatus_ = status;
  g_main_loop_quit(loop_.get());
}

gboolean Engine::onStdin(gint fd, GIOCondition, gpointer self) {
  auto* engine = static_cast<Engine*>(self);
  std::array<char, 4096> discard{};
  const ssize_t got = ::read(fd, discard.data(), discard.size());
  // Input is read and thrown away; only 0 (end of input) or another read error ends the watch.
  if (got > 0 || (got < 0 && (errno == EINTR || errno == EAGAIN))) return G_SOURCE_CONTINUE;
  // End of input (or a broken stdin): the host's request to stop.
  engine->stdinWatch_.forget();
  // With ignoreEof the watch is still removed, but the engine keeps running until a signal or
  // timer stops it.
  if (!engine->scenario_.ignoreEof) engine->quit(0);
  return G_SOURCE_REMOVE;
}

gboolean Engine::onStopSignal(gpointer self) {
  // Kept as a source, so each further signal asks to quit again.
  static_cast<Engine*>(self)->quit(0);
  return G_SOURCE_CONTINUE;
}

// Monotonic microseconds divided down to milliseconds.
Millis Engine::now() const { return g_get_monotonic_time() / 1000; }

// ---------------------------------------------------------------------------------------
// HTTP

void Engine::onRequest(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
  static_cast<Engine*>(self)->handle(msg);
}

void Engine::handle(SoupServerMessage* msg) {
  GUri* uri = soup_server_message_get_uri(msg);
  const char* method = soup_server_message_get_method(msg);
  std::string path = g_uri_get_path(uri);
  // The override key is the path without its leading slash: "/api/status" becomes "api/status".
  const std::string key = path.empty() ? std::string() : path.substr(1);

  if (journal_.enabled()) {
    std::string target = path;
    if (const char* query = g_uri_get_query(uri)) target.append("?").append(query);
    json headers = json::object();
    soup_message_headers_foreach(
        soup_server_message_get_request_headers(msg),
        [](const char* name, const char* value, gpointer data) {
          json& all = *static_cast<json*>(data);
          // Repeated headers are joined: two Accept headers "a" and "b" are journaled as "a, b".
          all[name] = all.contains(name) ? all[name].get<std::string>() + ", " + value : std::string(value);
        },
        &headers);
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    journal_.request({{"method", method},
                      {"path", target},
                      {"headers", std::move(headers)},
                      {"body", std::string(body->data != nullptr ? body->data : "", static_cast<std::size_t>(body->length))}});
  }

  // chosen may be null; only an override with a positive delayMs holds the message back.
  const EndpointOverride* chosen = scenario_.endpointFor(key, method);
  if (chosen != nullptr && chosen->delayMs > 0) {
    delay(msg, *chosen);
  } else {
    answer(msg, chosen);
  }
}

void Engine::delay(SoupServerMessage* msg, const EndpointOverride& chosen) {
  auto held = std::make_unique<Delayed>();
  held->engine = this;
  held->msg = retain(msg);
  held->chosen = &chosen;
  // Paused so that libsoup sends nothing until the timer answers and unpauses.
  soup_server_message_pause(msg);

  // A client that gives up while we wait takes the message with it.
  const auto gone = +[](SoupServerMessage*, gpointer data) {
    auto* self = static_cast<Delayed*>(data);
    self->detach();
    // Removing the entry destroys the Delayed and, through its SourceId, its timer, so no answer
    // is attempted later.
    self->engine->delayed_.remove_if([self](const auto& entry) { return entry.get() == self; });
  };
  held->finished = g_signal_connect(msg, "finished", G_CALLBACK(gone), held.get());
  held->disconnected = g_signal_connect(msg, "disconnected", G_CALLBACK(gone), held.get());
  held->timer.reset(g_timeout_add(
      chosen.delayMs,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Delayed*>(data);
        self->timer.forget();
        self->detach();
        Engine* engine = self->engine;
        // Everything needed is copied out before remove_if destroys self; the moved reference
        // keeps the message alive through the answer.
        GObjectPtr<SoupServerMessage> msg = std::move(self->msg);
        const EndpointOverride* chosen = self->chosen;
        engine->delayed_.remove_if([self](const auto& entry) { return entry.get() == self; });
        engine->answer(msg.get(), chosen);
        // The answer is set before unpausing, so libsoup resumes with a response ready.
        soup_server_message_unpause(msg.get());
        return G_SOURCE_REMOVE;
      },
      held.get()));
  delayed_.push_back(std::move(held));
}

void Engine::answer(SoupServerMessage* msg, const EndpointOverride* chosen) {
  // A replacing override answers before the Host check and routing, with status 200 and an empty
  // body when it names none.
  if (chosen != nullptr && chosen->replacesAnswer()) {
    respond(msg, chosen->status.value_or(200), chosen->contentType, chosen->body.value_or(""));
    return;
  }
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  const char* method = soup_server_message_get_method(msg);
  GUri* uri = soup_server_message_get_uri(msg);
  const std::string_view path = g_uri_get_path(uri);

  const char* host = soup_message_headers_get_one(headers, "Host");
  // A missing or non-loopback Host is refused with 403 for static files and the API alike.
  if (host == nullptr || !loopbackHost(host)) {
    respondJson(msg, failure("requests must name the loopback address", 403));
    return;
  }

  if (!path.starts_with("/api/")) {
    const std::string_view verb = method;
    // Outside /api/ only GET and HEAD are served; anything else gets 405 with an Allow header.
    if (verb != "GET" && verb != "HEAD") {
      soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", "GET, HEAD");
      respond(msg, 405, "text/plain; charset=utf-8", "method not allowed\n");
      return;
    }
    const StaticAnswer file = files_.get(path);
    respond(msg, file.status, file.contentType, file.body);
    return;
  }

  // The Request holds views into the decoded query, the flattened body and the headers, which all
  // live until route returns.
  HashTablePtr query;
  if (const char* text = g_uri_get_query(uri)) query.reset(soup_form_decode(text));
  GBytesPtr body(soup_message_body_flatten(soup_server_message_get_request_body(msg)));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(body.get(), &size));
  // path.substr(1) drops the leading slash: "/api/x" becomes "api/x".
  const Request request{method, path.substr(1), query.get(), headers, std::string_view(data != nullptr ? data : "", size)};
  respondJson(msg, route(request));
}

void Engine::respond(SoupServerMessage* msg, unsigned status, std::string_view contentType, std::string_view body) {
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_server_message_set_status(msg, status, nullptr);
  // SOUP_MEMORY_COPY lets the body and content type be temporaries, as respondJson's dump result
  // is.
  soup_server_message_set_response(msg, std::string(contentType).c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

void Engine::respondJson(SoupServerMessage* msg, const Answer& answer) {
  // Compact JSON; bytes that are not UTF-8 are replaced rather than throwing.
  respond(msg, answer.status, kJsonType, answer.body.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace tarsel::standin
