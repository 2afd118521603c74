// The engine channel against a real HTTP server on the loopback address.
#include "biometric/flows/biometric.h"
#include "biometric/channel/engine_answer.h"
#include "biometric/channel/engine_channel.h"
#include "support/http_server.h"
#include "support/loopback.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tarsel {
namespace {

// Runs each call on the Biometric object's queue, where callEngine works; called from any other
// thread it refuses, as OnlyOnTheQueue checks.
class Channel : public ::testing::Test {
 protected:
  Answer call(std::string_view path, std::string_view method, std::optional<nlohmann::json> body = std::nullopt) {
    return bio.queue().call([&] { return bio.callEngine(path, method, body); });
  }

  test::HttpServer server;
  Biometric bio{"Tarsel Wallet", "Use password", "Turn on fingerprint unlock for your wallet"};
};

TEST_F(Channel, PostCarriesTokenTypeAndCompactBody) {
  // The relative request path is appended to the base, so the server sees /api/biometric/report.
  bio.configure(server.base(), "tok-123", "");
  const nlohmann::json body{{"op", "unlock"}, {"ok", true}, {"path", "a/b"}};
  const auto answer = call("api/biometric/report", "POST", body);
  EXPECT_TRUE(answer.ok);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/biometric/report");
  // The token travels in this header, and the body must be compact JSON with no spaces or
  // newlines.
  EXPECT_EQ(seen[0].header("R-Adever-Udor"), std::optional<std::string>("tok-123"));
  EXPECT_EQ(seen[0].header("Content-Type"), std::optional<std::string>("application/json"));
  EXPECT_EQ(seen[0].body.find_first_of(" \n"), std::string::npos) << seen[0].body;
  EXPECT_EQ(nlohmann::json::parse(seen[0].body), body);
}

TEST_F(Channel, GetCarriesAnEmptyTokenButNoTypeOrBody) {
  bio.configure(server.base(), "", "");
  // The query string is passed through byte for byte, and even an empty token is still sent, as an
  // empty header.
  call("api/biometric/challenge?nonce=a&b=c", "GET");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/biometric/challenge");
  EXPECT_EQ(seen[0].query, "nonce=a&b=c");  // appended as given, nothing escaped
  EXPECT_EQ(seen[0].header("R-Adever-Udor"), std::optional<std::string>(""));
  // A GET carries neither a Content-Type nor a body.
  EXPECT_FALSE(seen[0].header("Content-Type"));
  EXPECT_TRUE(seen[0].body.empty());
}

// One row: the engine's status and body, and the ok flag and json the channel must derive from
// them.
struct StatusCase {
  const char* name;
  guint status;
  const char* body;
  bool ok;
  const char* json;  // what the answer's json must be
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ChannelStatus : public Channel, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ChannelStatus, DecidesOkAndJson) {
  const auto& c = GetParam();
  server.answer("/api/x", test::HttpAnswer{c.status, c.body, "", false});
  bio.configure(server.base(), "t", "");
  const auto answer = call("api/x", "POST", nlohmann::json{{"k", "v"}});
  // Per the table, ok needs status exactly 200, so 201 and 204 fail. Beyond that, only an ok
  // member of false or 0 makes it false; null, 1 and strings count as true. A body that is not a
  // JSON object becomes {}, while an object is kept even when the status fails.
  EXPECT_EQ(answer.ok, c.ok);
  EXPECT_EQ(answer.json, nlohmann::json::parse(c.json));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChannelStatus,
    ::testing::Values(StatusCase{"ok_true", 200, R"({"ok":true,"x":1})", true, R"({"ok":true,"x":1})"},
                      StatusCase{"no_ok_member", 200, R"({"secret":"pw"})", true, R"({"secret":"pw"})"},
                      StatusCase{"ok_false", 200, R"({"ok":false,"error":"E"})", false, R"({"ok":false,"error":"E"})"},
                      StatusCase{"ok_zero", 200, R"({"ok":0})", false, R"({"ok":0})"},
                      StatusCase{"ok_one", 200, R"({"ok":1})", true, R"({"ok":1})"},
                      StatusCase{"ok_text_no", 200, R"({"ok":"no"})", true, R"({"ok":"no"})"},
                      StatusCase{"ok_text_false", 200, R"({"ok":"false"})", true, R"({"ok":"false"})"},
                      StatusCase{"ok_null", 200, R"({"ok":null})", true, R"({"ok":null})"},
                      StatusCase{"status_500", 500, R"({"ok":true})", false, R"({"ok":true})"},
                      StatusCase{"status_404_error", 404, R"({"error":"nope"})", false, R"({"error":"nope"})"},
                      StatusCase{"status_201", 201, R"({"ok":true})", false, R"({"ok":true})"},
                      StatusCase{"status_204", 204, "", false, "{}"},
                      StatusCase{"not_json", 200, "<html>hi</html>", true, "{}"},
                      StatusCase{"array", 200, "[1,2]", true, "{}"},
                      StatusCase{"number", 200, "42", true, "{}"},
                      StatusCase{"empty_body", 200, "", true, "{}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Channel, BodyThatCannotBeSerialisedIsLeftOutButTheTypeStays) {
  bio.configure(server.base(), "t", "");
  // The \xff byte is not valid UTF-8, so the JSON cannot be dumped. The request still goes out
  // with its Content-Type, but with an empty body.
  call("api/x", "POST", nlohmann::json{{"k", "\xff not UTF-8"}});
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].header("Content-Type"), std::optional<std::string>("application/json"));
  EXPECT_TRUE(seen[0].body.empty());
}

TEST_F(Channel, NoEngineURLSendsNothing) {
  // Every way of lacking a usable engine address gives this same error and sends no request.
  const auto expected = nlohmann::json{{"error", "no engine URL"}};
  const auto unconfigured = call("api/x", "POST", nlohmann::json::object());
  EXPECT_FALSE(unconfigured.ok);
  EXPECT_EQ(unconfigured.json, expected);

  bio.configure(server.base(), "t", "");
  // Paths with a space, a newline or a bad percent escape cannot form a URL and are treated like a
  // missing engine URL.
  for (const char* path : {"api/biometric/challenge?nonce=a b", "api/x\n", "api/%zz"}) {
    const auto answer = call(path, "GET");
    EXPECT_FALSE(answer.ok) << path;
    EXPECT_EQ(answer.json, expected) << path;
  }
  // A base that is not a URL at all.
  bio.configure("not a url/", "t", "");
  EXPECT_EQ(call("api/x", "GET").json, expected);
  // None of the calls above reached the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Channel, RefusedConnectionGivesTheTransportText) {
  // A port that was free a moment ago and that nobody listens on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding port 0 makes the kernel pick a free loopback port. getsockname reads it back, and
  // closing the socket leaves nobody listening there.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  bio.configure("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", "t", "");
  const auto answer = call("api/unlock", "POST", nlohmann::json{{"password", "x"}});
  EXPECT_FALSE(answer.ok);
  ASSERT_EQ(answer.json.size(), 1U);
  ASSERT_TRUE(answer.json["error"].is_string());
  // The only member is error, holding the transport's own message, which for a closed port
  // mentions refused.
  EXPECT_NE(answer.json["error"].get<std::string>().find("refused"), std::string::npos) << answer.json.dump();
}

TEST_F(Channel, RedirectsAreNotFollowed) {
  // A 302 pointing at another path on the same server; following it would make a second request.
  server.answer("/api/x", test::HttpAnswer{302, "", server.base() + "api/y", false});
  bio.configure(server.base(), "t", "");
  EXPECT_FALSE(call("api/x", "POST", nlohmann::json::object()).ok);
  // Exactly one request arrived, so the redirect itself was the answer, and it counts as a
  // failure.
  EXPECT_EQ(server.requests().size(), 1U);
}

TEST_F(Channel, OnlyOnTheQueue) {
  bio.configure(server.base(), "t", "");
  bio.queue().call([] {});
  // Called straight from the test thread, off the queue: the channel answers with an error text
  // and sends nothing.
  const auto answer = bio.callEngine("api/x", "GET");
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.json["error"].is_string());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Channel, SecretBodyArrivesExactly) {
  bio.configure(server.base(), "t", "");
  // Quote, backslash, newline, slash, non-ASCII text and a control byte each need escaping or
  // exact byte handling in JSON.
  const std::string password = "pa\"ss\\wo\nrd/ü\x01";
  const auto body = jsonObjectWithSecret("password", password);
  const auto answer = bio.queue().call([&] { return bio.callEngine("api/unlock", "POST", body); });
  EXPECT_TRUE(answer.ok);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].header("Content-Type"), std::optional<std::string>("application/json"));
  // The body arrives exactly as jsonObjectWithSecret built it, byte for byte, and parses back to
  // the same password.
  EXPECT_EQ(seen[0].body, std::string(body.view()));
  EXPECT_EQ(nlohmann::json::parse(seen[0].body), (nlohmann::json{{"password", password}}));
}

TEST(ChannelTimeout, AStalledEngineTimesOut) {
  test::HttpServer server;
  server.answer("/api/slow", test::HttpAnswer{200, "", "", true});
  // A one-second limit, set against a server that holds the request open without answering.
  EngineChannel channel(nullptr, std::chrono::seconds(1));
  const auto started = std::chrono::steady_clock::now();
  const auto answer = channel.request(server.base(), "t", "api/slow", "GET", std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(answer.ok);
  ASSERT_TRUE(answer.json["error"].is_string());
  EXPECT_FALSE(answer.json["error"].get<std::string>().empty());
  // The 10 s bound only shows that the limit ended the wait; it leaves slack for slow machines.
  EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST(WipeJsonStrings, ClearsEveryString) {
  auto json = nlohmann::json::parse(R"({"secret":"pw","n":[{"a":"b"},1]})");
  // Every string value at any depth is emptied, while keys, numbers and structure stay.
  wipeJsonStrings(json);
  EXPECT_EQ(json, nlohmann::json::parse(R"({"secret":"","n":[{"a":""},1]})"));
}

// The token and the secrets go to the engine's loopback base and nowhere else: any other
// engine address counts as none, and nothing is sent.
TEST_F(Channel, OnlyTheEnginesLoopbackBaseIsUsed) {
  const std::string port = server.base().substr(std::string("http://127.0.0.1:").size(),
                                                server.base().size() - std::string("http://127.0.0.1:").size() - 1);
  for (const std::string& url : std::vector<std::string>{"http://127.0.0.1", "http://127.0.0.1/", "http://127.0.0.1:" + port,
                                 "http://localhost:" + port + "/", "https://127.0.0.1:" + port + "/",
                                 "http://127.0.0.1:" + port + "/api/", "http://127.0.0.1:" + port + "/?host=mac",
                                 "http://127.0.0.1:" + port + "/#x", "http://t@127.0.0.1:" + port + "/",
                                 "http://127.0.0.1:0" + port + "/", "http://127.0.0.1:+" + port + "/",
                                 "HTTP://127.0.0.1:" + port + "/", "http://127.000.0.1:" + port + "/",
                                 "http://127.0.0.1:" + port + "//", "http://127.0.0.1:99999/"}) {
    bio.configure(url, "t", "");
    const auto answer = call("api/x", "POST", nlohmann::json::object());
    EXPECT_FALSE(answer.ok) << url;
    EXPECT_EQ(answer.json, (nlohmann::json{{"error", "no engine URL"}})) << url;
  }
  EXPECT_TRUE(server.requests().empty());
  bio.configure(server.base(), "t", "");
  // The exact base is still accepted.
  EXPECT_TRUE(call("api/x", "POST", nlohmann::json::object()).ok);
}

TEST_F(Channel, AnAnswerOverTheCapIsAnError) {
  // 70 KiB is over the answer cap and 60 KiB under it, so the cap lies between the two.
  const std::string big = R"({"ok":true,"x":")" + std::string(70 * 1024, 'a') + "\"}";
  const std::string fits = R"({"ok":true,"x":")" + std::string(60 * 1024, 'a') + "\"}";
  server.answer("/api/big", 200, big);
  server.answer("/api/fits", 200, fits);
  bio.configure(server.base(), "t", "");
  const auto refused = call("api/big", "GET");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, (nlohmann::json{{"error", "the engine's answer is too large"}}));
  const auto taken = call("api/fits", "GET");
  EXPECT_TRUE(taken.ok);
  // The answer under the cap comes through whole.
  EXPECT_EQ(taken.json["x"].get_ref<const std::string&>().size(), 60U * 1024);
}

// A server that sends the head of an answer at once and then one body byte every 50 ms
// for 12 seconds: no idle time-out ever fires.
class TricklingServer {
 public:
  // Listens on a kernel-chosen loopback port and serves a single client on its own thread.
  TricklingServer() : listener_(test::bindLoopback(0)) {
    ::listen(listener_, 4);
    thread_ = std::thread([this] {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      char request[4096];
      (void)!::read(client, request, sizeof request);
      // Content-Length promises 100000 bytes, far more than the at most 240 ever sent, so the
      // client keeps waiting for more body.
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
      (void)!::write(client, head.data(), head.size());
      std::unique_lock lock(mutex_);
      // Sends up to 240 single spaces 50 ms apart, 12 s in all. wait_for serves as the pause and
      // returns true as soon as stopping_ is set, which ends the loop early.
      for (int sent = 0; sent < 240 && !stop_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; });
           ++sent) {
        // MSG_NOSIGNAL keeps a closed client from raising SIGPIPE, and a failed send stops the
        // trickle.
        if (::send(client, " ", 1, MSG_NOSIGNAL) != 1) break;
      }
      ::close(client);
    });
  }
  // Sets the flag under the mutex so the waiting loop cannot miss it, then wakes the loop. It also
  // shuts the listener down so that an accept still waiting returns, and only then joins the
  // thread.
  ~TricklingServer() {
    {
      const std::scoped_lock lock(mutex_);
      stopping_ = true;
    }
    stop_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(test::portOf(listener_)) + "/"; }

 private:
  int listener_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

TEST(ChannelTimeout, ATricklingAnswerEndsAtTheDeadline) {
  TricklingServer server;
  // A byte every 50 ms keeps any idle time-out from firing, so only the 1500 ms limit can end the
  // request, long before the trickle's 12 s.
  EngineChannel channel(nullptr, std::chrono::seconds(15), std::chrono::milliseconds(1500));
  const auto started = std::chrono::steady_clock::now();
  const auto answer = channel.request(server.base(), "t", "api/state", "GET", std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, (nlohmann::json{{"error", "the engine did not answer in time"}}));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST_F(Channel, TheSecretComesAsideFromTheAnswer) {
  server.answer("/api/biometric/enrol/take", 200, R"({"ok":true,"secret":"p\u00e4ss\"w","n":1})");
  bio.configure(server.base(), "t", "");
  const auto taken = bio.queue().call([&] {
    // callEngineForSecret removes the named top-level member from the answer and returns its text
    // separately, so the secret does not stay in the json.
    return bio.callEngineForSecret("api/biometric/enrol/take", "POST", nlohmann::json{{"token", "k"}}, "secret");
  });
  EXPECT_TRUE(taken.answer.ok);
  EXPECT_EQ(taken.answer.json, (nlohmann::json{{"ok", true}, {"n", 1}}));
  ASSERT_TRUE(taken.secret);
  EXPECT_EQ(taken.secret->view(), "p\xc3\xa4ss\"w");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(nlohmann::json::parse(seen[0].body), (nlohmann::json{{"token", "k"}}));
}

// The expected split of one answer text into the object that remains and the secret taken from it.
struct AnswerCase {
  const char* name;
  const char* text;
  const char* object;     // what remains as the answer's json
  std::optional<std::string_view> secret;  // none taken when empty
};

TEST(EngineAnswer, TakesOnlyATopLevelTextSecret) {
  const AnswerCase cases[] = {
      {"text", R"({"secret":"pw","ok":true})", R"({"ok":true})", "pw"},
      {"empty_text", R"({"secret":""})", "{}", ""},
      {"escapes", R"({"secret":"a\n\u0000b"})", "{}", std::string_view("a\n\0b", 4)},
      {"number", R"({"secret":12})", R"({"secret":12})", std::nullopt},
      {"null", R"({"secret":null})", R"({"secret":null})", std::nullopt},
      {"nested", R"({"x":{"secret":"pw"},"y":[{"secret":"q"}]})", R"({"x":{"secret":"pw"},"y":[{"secret":"q"}]})",
       std::nullopt},
      {"other_case", R"({"Secret":"pw"})", R"({"Secret":"pw"})", std::nullopt},
      {"last_duplicate_text", R"({"secret":1,"secret":"pw"})", "{}", "pw"},
      {"last_duplicate_number", R"({"secret":"pw","secret":1})", R"({"secret":1})", std::nullopt},
      {"array_top", R"(["secret","pw"])", "{}", std::nullopt},
      {"not_json", R"({"secret":"pw")", "{}", std::nullopt},
      {"trailing_text", R"({"secret":"pw"} x)", "{}", std::nullopt},
      {"comment", R"({"secret":"pw"/**/})", "{}", std::nullopt},
      {"bad_utf8", "{\"secret\":\"\xff\"}", "{}", std::nullopt},
      {"empty", "", "{}", std::nullopt},
      {"deep", R"({"a":[[[[{"b":[1,2.5,-3,true,false,null,"c"]}]]]],"secret":"s"})",
       R"({"a":[[[[{"b":[1,2.5,-3,true,false,null,"c"]}]]]]})", "s"},
  };
  // The cases show the rules. Only a top-level string member with exactly the given name is taken,
  // and the last duplicate wins. Anything that is not strictly a single valid JSON object leaves
  // {} and no secret: trailing text, comments, bad UTF-8, an array or an empty text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view text(c.text);
    const auto parsed =
        parseEngineAnswer(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), "secret");
    EXPECT_EQ(parsed.object, nlohmann::json::parse(c.object));
    ASSERT_EQ(parsed.secret.has_value(), c.secret.has_value());
    if (c.secret) {
      EXPECT_EQ(parsed.secret->view(), *c.secret);
    }
  }
}

}  // namespace
}  // namespace tarsel

namespace tarsel {
namespace {

// The host quits while the engine holds a request: it is broken off at once instead of
// running into its time-out, and nothing more is sent afterwards.
TEST_F(Channel, StopBreaksOffAHeldRequestAndSendsNothingAfter) {
  // The server holds this request open without answering.
  server.answer("/api/biometric/challenge", test::HttpAnswer{200, "", "", true});
  bio.configure(server.base(), "tok", "");
  std::promise<Answer> held;
  auto heldAnswer = held.get_future();
  // Posted rather than called, so the test thread stays free to stop the channel while the queue
  // is blocked inside the request.
  bio.queue().post([&] { held.set_value(bio.callEngine("api/biometric/challenge?nonce=n", "GET")); });
  while (server.requests("/api/biometric/challenge").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const auto stopped = std::chrono::steady_clock::now();
  // Stopping must end the held request at once, with a fixed error.
  bio.stop();
  ASSERT_EQ(heldAnswer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
  const Answer broken = heldAnswer.get();
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.json, (nlohmann::json{{"error", "the host is quitting"}}));

  // After stop, every call is refused with the same error before it reaches the server, so the
  // count stays at the one held request.
  const Answer after = call("api/biometric/report", "POST", nlohmann::json{{"op", "confirm"}});
  EXPECT_FALSE(after.ok);
  EXPECT_EQ(after.json, (nlohmann::json{{"error", "the host is quitting"}}));
  EXPECT_EQ(server.requests().size(), 1U);
}

}  // namespace
}  // namespace tarsel
