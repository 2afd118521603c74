#include "biometric/channel/engine_channel.h"

#include "biometric/channel/engine_answer.h"

#include "common/capped_read.h"
#include "common/glib_ptr.h"
#include "common/url.h"

#include <libsoup/soup.h>
#include <openssl/crypto.h>

#include <array>
#include <cstdio>
#include <string>

namespace tarsel {
namespace {

// The engine's answers on this channel are small objects; nothing larger is read.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

// Makes the channel's context the thread default for one scope, as libsoup expects of a
// session used synchronously.
class ContextScope {
 public:
  explicit ContextScope(GMainContext* context) noexcept : context_(context) {
    g_main_context_push_thread_default(context_);
  }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;
  ~ContextScope() { g_main_context_pop_thread_default(context_); }

 private:
  GMainContext* context_;
};

Answer errorAnswer(std::string_view text) {
  Answer answer;
  answer.json = nlohmann::json{{"error", std::string(text)}};
  return answer;
}

// "ok" counts as false only when it is false itself (or the number 0, which a JSON
// decoder bridged to Booleans reads as false); any other value, or none, leaves it true.
bool okMember(const nlohmann::json& object) {
  const auto it = object.find("ok");
  if (it == object.end()) return true;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  return true;
}

bool validHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

struct EngineChannel::State {
  GObjectPtr<GCancellable> owner;
  GMainContextPtr context;
  GObjectPtr<SoupSession> session;
  std::chrono::milliseconds deadline{};
};

EngineChannel::EngineChannel(GCancellable* owner, std::chrono::seconds timeout, std::chrono::milliseconds deadline)
    : state_(std::make_unique<State>()) {
  if (owner != nullptr) state_->owner = retain(owner);
  state_->deadline = deadline;
  state_->context.reset(g_main_context_new());
  const ContextScope scope(state_->context.get());
  state_->session = adopt(soup_session_new_with_options("timeout", static_cast<guint>(timeout.count()), nullptr));
  // The engine is on the loopback address: no proxy may stand in between.
  soup_session_set_proxy_resolver(state_->session.get(), nullptr);
}

EngineChannel::~EngineChannel() {
  const ContextScope scope(state_->context.get());
  state_->session.reset();
}

Answer EngineChannel::request(std::string_view engineURL, std::string_view hostToken, std::string_view path,
                              std::string_view method, const std::optional<nlohmann::json>& body) {
  // Not expected to fail (bodies hold texts and Booleans); if it does, the request still
  // goes, without a body.
  return requestSecret(engineURL, hostToken, path, method, body, {}).answer;
}

Answer EngineChannel::request(std::string_view engineURL, std::string_view hostToken, std::string_view path,
                              std::string_view method, std::span<const std::uint8_t> jsonBody) {
  return send(engineURL, hostToken, path, method, jsonBody, {}).answer;
}

SecretAnswer EngineChannel::requestSecret(std::string_view engineURL, std::string_view hostToken,
                                          std::string_view path, std::string_view method,
                                          const std::optional<nlohmann::json>& body, std::string_view secretKey) {
  std::string text;
  if (body) {
    try {
      text = body->dump();
    } catch (const nlohmann::json::exception&) {
      text.clear();
    }
  }
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return send(engineURL, hostToken, path, method, body ? std::optional(bytes) : std::nullopt, secretKey);
}

namespace {

// One request on the channel's own context: the answer's body goes into a buffer that
// wipes itself, never more than the cap, and the whole exchange ends by the deadline or
// with the channel's owner.
struct Exchange {
  Exchange(SoupSession* soup, std::chrono::milliseconds deadline, GCancellable* owner)
      : session(soup), read(std::span(body.data(), body.size()), deadline, owner) {}

  static void onSent(GObject*, GAsyncResult* result, gpointer data) {
    auto& self = *static_cast<Exchange*>(data);
    GError* failure = nullptr;
    GObjectPtr<GInputStream> stream = adopt(soup_session_send_finish(self.session, result, &failure));
    if (!stream) {
      self.read.sendFailed(failure);
      self.finished = true;
      return;
    }
    self.read.read(stream.get(), [&finished = self.finished](CappedRead&) { finished = true; });
  }

  std::optional<std::string> error() const {
    switch (read.end()) {
      case CappedRead::End::complete:
        return std::nullopt;
      case CappedRead::End::tooLarge:
        return "the engine's answer is too large";
      case CappedRead::End::late:
        return "the engine did not answer in time";
      case CappedRead::End::cancelled:
        return "the host is quitting";
      case CappedRead::End::failed:
      case CappedRead::End::pending:
        break;
    }
    return read.error();
  }

  SoupSession* session;
  SecretBytes body{kMaxAnswerBytes + 1};  // one byte more tells a body that is too large
  CappedRead read;
  bool finished = false;  // nothing is pending once it is set
};

}  // namespace

SecretAnswer EngineChannel::send(std::string_view engineURL, std::string_view hostToken, std::string_view path,
                                 std::string_view method, std::optional<std::span<const std::uint8_t>> jsonBody,
                                 std::string_view secretKey) {
  SecretAnswer out;
  out.answer = errorAnswer("no engine URL");
  // The token and the password go to the engine's loopback address and nowhere else.
  if (!isEngineBase(engineURL)) return out;
  // Plain concatenation: nothing is added and nothing escaped. Text a URL may not hold
  // (a space a nonce brought in, for one) makes no URL at all.
  const std::string address = std::string(engineURL) + std::string(path);
  const GUriPtr uri = parseURL(address);
  if (!uri) return out;
  if (!validHeaderValue(hostToken)) {
    out.answer = errorAnswer("the host token cannot be sent in a header");
    return out;
  }

  if (quitting()) {
    out.answer = errorAnswer("the host is quitting");
    return out;
  }

  const ContextScope scope(state_->context.get());
  const std::string methodText(method);
  GObjectPtr<SoupMessage> message = adopt(soup_message_new_from_uri(methodText.c_str(), uri.get()));
  if (!message) return out;
  // The token must not follow a redirect to anywhere else; the engine never redirects.
  soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
  SoupMessageHeaders* headers = soup_message_get_request_headers(message.get());
  const std::string token(hostToken);
  soup_message_headers_replace(headers, std::string(kTokenHeader).c_str(), token.c_str());
  if (jsonBody) {
    soup_message_headers_replace(headers, "Content-Type", "application/json");
    if (!jsonBody->empty()) {
      // The caller's buffer outlives the send; no copy of a secret body is made.
      const GBytesPtr bytes(g_bytes_new_static(jsonBody->data(), jsonBody->size()));
      soup_message_set_request_body_from_bytes(message.get(), "application/json", bytes.get());
    }
  }

  Exchange exchange(state_->session.get(), state_->deadline, state_->owner.get());
  soup_session_send_async(exchange.session, message.get(), G_PRIORITY_DEFAULT, exchange.read.cancellable(),
                          Exchange::onSent, &exchange);
  // The channel's own context, on the queue's thread: only this exchange's sources run.
  while (!exchange.finished) g_main_context_iteration(state_->context.get(), TRUE);

  if (auto error = exchange.error()) {
    out.answer = errorAnswer(*error);
    return out;
  }
  ParsedAnswer parsed = parseEngineAnswer(exchange.read.bytes(), secretKey);
  out.answer.json = std::move(parsed.object);
  out.secret = std::move(parsed.secret);
  const bool statusGood = soup_message_get_status(message.get()) == SOUP_STATUS_OK;
  out.answer.ok = statusGood && okMember(out.answer.json);
  return out;
}

bool EngineChannel::quitting() const noexcept {
  return state_->owner && g_cancellable_is_cancelled(state_->owner.get()) != FALSE;
}

bool isEngineBase(std::string_view url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix) || !url.ends_with('/')) return false;
  const std::string_view digits = url.substr(prefix.size(), url.size() - prefix.size() - 1);
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return false;
  unsigned port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  return port <= 65535;
}

SecretBytes jsonObjectWithSecret(std::string_view key, std::string_view value) {
  // Measure first so the buffer is made once at its final size.
  const auto escapedLength = [](std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
      const auto u = static_cast<unsigned char>(c);
      n += (c == '"' || c == '\\') ? 2 : (u < 0x20 ? 6 : 1);
    }
    return n;
  };
  SecretBytes out(7 + escapedLength(key) + escapedLength(value));  // {"k":"v"}
  std::size_t at = 0;
  const auto put = [&out, &at](char c) { out.data()[at++] = static_cast<std::uint8_t>(c); };
  const auto putEscaped = [&put](std::string_view text) {
    constexpr std::array<char, 17> hex{"0123456789abcdef"};
    put('"');
    for (const char c : text) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        put('\\');
        put(c);
      } else if (u < 0x20) {
        put('\\');
        put('u');
        put('0');
        put('0');
        put(hex[u >> 4]);
        put(hex[u & 0xF]);
      } else {
        put(c);
      }
    }
    put('"');
  };
  put('{');
  putEscaped(key);
  put(':');
  putEscaped(value);
  put('}');
  return out;
}

void wipeJsonStrings(nlohmann::json& value) noexcept {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
  } else if (value.is_structured()) {
    for (auto& item : value) wipeJsonStrings(item);
  }
}

}  // namespace tarsel
