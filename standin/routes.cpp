// The engine's API: which endpoints exist, who may call them, and what each does to the
// wallet.
#include "engine.h"
#include "engine_parts.h"

#include "common/product.h"

#include <array>

namespace tarsel::standin {

using nlohmann::json;

namespace {

// The contains check comes first, so a missing key is never looked up through operator[] on a
// const object.
bool isString(const json& body, const char* key) { return body.contains(key) && body[key].is_string(); }
bool isBool(const json& body, const char* key) { return body.contains(key) && body[key].is_boolean(); }

}  // namespace

// Finds the endpoint by path and method, applies its gate, refuses cross-origin posts, parses a
// POST body, then dispatches on the path; the checks run in that order, so a bad token is refused
// before the body is read.
Answer Engine::route(const Request& request) {
  enum class Gate { Open, Token, Page };
  struct Endpoint {
    std::string_view method;
    std::string_view path;
    Gate gate;
  };
  // The host's endpoints first; "api/page/..." are the page's own.
  static constexpr std::array<Endpoint, 16> kEndpoints{{
      {"GET", "api/state", Gate::Open},
      {"POST", "api/lock", Gate::Open},
      {"POST", "api/biometric/status", Gate::Token},
      {"POST", "api/biometric/report", Gate::Token},
      {"POST", "api/biometric/enrol/take", Gate::Token},
      {"POST", "api/biometric/enrolled", Gate::Token},
      {"POST", "api/unlock", Gate::Token},
      {"GET", "api/biometric/challenge", Gate::Token},
      {"POST", "api/biometric/confirm", Gate::Token},
      {"GET", "api/page/biometric", Gate::Page},
      {"POST", "api/page/unlock", Gate::Page},
      {"POST", "api/page/enrol/begin", Gate::Page},
      {"POST", "api/page/enrol/forget", Gate::Page},
      {"POST", "api/page/challenge", Gate::Page},
      {"GET", "api/page/challenge", Gate::Page},
      {"POST", "api/page/send", Gate::Page},
  }};

  const Endpoint* endpoint = nullptr;
  bool pathKnown = false;
  // Scans the whole table because a path can appear under two methods (api/page/challenge).
  // pathKnown separates the errors: "PUT api/state" finds the path but no method and gets 405,
  // while "GET api/nope" gets 404.
  for (const Endpoint& candidate : kEndpoints) {
    if (candidate.path != request.path) continue;
    pathKnown = true;
    if (candidate.method == request.method) endpoint = &candidate;
  }
  if (endpoint == nullptr) {
    return pathKnown ? failure("method not allowed", 405) : failure("no such endpoint", 404);
  }

  // Only Token endpoints need the host token; Open and Page endpoints skip this check. The header
  // is compared with token_ through sameSecret.
  if (endpoint->gate == Gate::Token) {
    const std::optional<std::string_view> sent = request.header(kTokenHeader);
    if (!sent) return failure("the host token is missing", 403);
    if (!sameSecret(*sent, token_)) return failure("the host token is wrong", 403);
  }
  // A page on another origin may post here from the user's browser; its reads are
  // blocked anyway, but its writes must be refused too.
  if (const auto origin = request.header("Origin"); origin && request.method == "POST") {
    const std::string port = ":" + std::to_string(port_);
    if (*origin != "http://127.0.0.1" + port && *origin != "http://localhost" + port) {
      return failure("cross-origin request refused", 403);
    }
  }

  // GETs and api/lock keep an empty object. Parsing without exceptions turns malformed text into a
  // discarded value, which fails is_object, so bad input is a 400 rather than a thrown error.
  json body = json::object();
  if (request.method == "POST" && request.path != "api/lock") {
    body = json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) return failure("the body must be a JSON object", 400);
  }
  const std::string_view path = request.path;
  // One timestamp per request, passed to every wallet call that takes a time.
  const Millis at = now();

  if (path == "api/state") return {200, wallet_.state()};
  if (path == "api/lock") {
    wallet_.lock();
    return success();
  }
  if (path == "api/biometric/status") {
    if (!isBool(body, "available") || !isString(body, "kind") || !isString(body, "message")) {
      return failure("status needs available (a boolean), kind and message (texts)", 400);
    }
    wallet_.recordStatus(body, at);
    return success();
  }
  if (path == "api/biometric/report") {
    if (!isString(body, "op") || !isBool(body, "ok") || !isString(body, "code") || !isString(body, "message")) {
      return failure("a report needs op, code and message (texts) and ok (a boolean)", 400);
    }
    wallet_.recordReport(body, at);
    return success();
  }
  if (path == "api/biometric/enrol/take") {
    if (!isString(body, "token")) return failure("token (a text) is needed", 400);
    return wallet_.takeEnrolment(body["token"].get<std::string>(), at);
  }
  if (path == "api/biometric/enrolled") {
    if (!isString(body, "kind")) return failure("kind (a text) is needed", 400);
    return wallet_.markEnrolled(body["kind"].get<std::string>());
  }
  // Host and page unlock through the same wallet call; only the gate differs, the token for
  // api/unlock and Page for api/page/unlock.
  if (path == "api/unlock" || path == "api/page/unlock") {
    if (!isString(body, "password")) return failure("password (a text) is needed", 400);
    return wallet_.unlock(body["password"].get<std::string>());
  }
  // A GET of api/page/challenge reads the state of an existing nonce from the query; a POST to the
  // same path falls through to newChallenge below. An empty nonce is refused like a missing one.
  if (path == "api/biometric/challenge" || (path == "api/page/challenge" && request.method == "GET")) {
    const std::optional<std::string_view> nonce = request.param("nonce");
    if (!nonce || nonce->empty()) return failure("nonce is needed", 400);
    return path == "api/biometric/challenge" ? wallet_.challenge(*nonce, at) : wallet_.challengeStatus(*nonce, at);
  }
  if (path == "api/biometric/confirm") {
    if (!isString(body, "nonce")) return failure("nonce (a text) is needed", 400);
    std::optional<SignRequest> toSign;
    // confirm may fill toSign. Signing only starts the signer, so this answer goes back before the
    // signature exists; the wallet is settled later from the signer's callback.
    Answer result = wallet_.confirm(body["nonce"].get<std::string>(), at, toSign);
    if (toSign) sign(*toSign);
    return result;
  }
  if (path == "api/page/biometric") return success(wallet_.biometric());
  if (path == "api/page/enrol/begin") return wallet_.beginEnrolment(at);
  if (path == "api/page/enrol/forget") return wallet_.forgetEnrolment();
  if (path == "api/page/challenge") {
    if (!isString(body, "reason")) return failure("reason (a text) is needed", 400);
    return wallet_.newChallenge(body["reason"].get<std::string>(), at);
  }
  if (path == "api/page/send") {
    if (!isString(body, "to") || !isString(body, "amount")) return failure("to and amount (texts) are needed", 400);
    return wallet_.send(body["to"].get<std::string>(), body["amount"].get<std::string>(), at);
  }
  return failure("no such endpoint", 404);
}

}  // namespace tarsel::standin
