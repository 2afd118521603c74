#include "biometric/engine_channel.h"

#include "common/glib_ptr.h"
#include "common/url.h"

#include <libsoup/soup.h>
#include <openssl/crypto.h>

#include <array>
#include <cstdio>
#include <string>

namespace tarsel {
namespace {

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
  GMainContextPtr context;
  GObjectPtr<SoupSession> session;
};

EngineChannel::EngineChannel(std::chrono::seconds timeout) : state_(std::make_unique<State>()) {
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
  if (!body) return send(engineURL, hostToken, path, method, std::nullopt);
  std::string text;
  try {
    text = body->dump();
  } catch (const nlohmann::json::exception&) {
    // Not expected (bodies hold texts and Booleans): the request still goes, without a body.
    return send(engineURL, hostToken, path, method, std::span<const std::uint8_t>());
  }
  return send(engineURL, hostToken, path, method,
              std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Answer EngineChannel::request(std::string_view engineURL, std::string_view hostToken, std::string_view path,
                              std::string_view method, std::span<const std::uint8_t> jsonBody) {
  return send(engineURL, hostToken, path, method, jsonBody);
}

Answer EngineChannel::send(std::string_view engineURL, std::string_view hostToken, std::string_view path,
                           std::string_view method, std::optional<std::span<const std::uint8_t>> jsonBody) {
  if (engineURL.empty()) return errorAnswer("no engine URL");
  // Plain concatenation: nothing is added and nothing escaped. Text a URL may not hold
  // (a space a nonce brought in, for one) makes no URL at all.
  const std::string address = std::string(engineURL) + std::string(path);
  const GUriPtr uri = parseURL(address);
  if (!uri) return errorAnswer("no engine URL");
  if (!validHeaderValue(hostToken)) return errorAnswer("the host token cannot be sent in a header");

  const ContextScope scope(state_->context.get());
  const std::string methodText(method);
  GObjectPtr<SoupMessage> message = adopt(soup_message_new_from_uri(methodText.c_str(), uri.get()));
  if (!message) return errorAnswer("no engine URL");
  // The token must not follow a redirect to anywhere else; the engine never redirects.
  soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
  SoupMessageHeaders* headers = soup_message_get_request_headers(message.get());
  const std::string token(hostToken);
  soup_message_headers_replace(headers, std::string(kTokenHeader).c_str(), token.c_str());
  if (jsonBody) {
    soup_message_headers_replace(headers, "Content-Type", "application/json");
    if (!jsonBody->empty()) {
      // The caller's buffer outlives the synchronous send; no copy of a secret body is made.
      const GBytesPtr bytes(g_bytes_new_static(jsonBody->data(), jsonBody->size()));
      soup_message_set_request_body_from_bytes(message.get(), "application/json", bytes.get());
    }
  }

  ErrorSlot error;
  GBytesPtr received(soup_session_send_and_read(state_->session.get(), message.get(), nullptr, error.out()));
  if (error) return errorAnswer(error.message());

  Answer answer;
  const bool statusGood = soup_message_get_status(message.get()) == SOUP_STATUS_OK;
  if (received) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(received.get(), &size));
    if (size > 0) {
      auto json = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
      if (json.is_object()) answer.json = std::move(json);
    }
    // The raw answer may hold a password (enrolment); wipe it before it is freed.
    gsize owned = 0;
    gpointer raw = g_bytes_unref_to_data(received.release(), &owned);
    if (raw != nullptr) OPENSSL_cleanse(raw, owned);
    g_free(raw);
  }
  answer.ok = statusGood && okMember(answer.json);
  return answer;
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
