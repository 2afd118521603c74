// The shared loopback HTTP server itself: what it records and how it answers.
#include "support/http_server.h"

#include "common/glib_ptr.h"

#include <gtest/gtest.h>

namespace tarsel::test {
namespace {

// The status and body of one reply; the status stays 0 only until the send has run.
struct Reply {
  guint status = 0;
  std::string body;
};

// One blocking request from this thread.
Reply fetch(const std::string& url, const char* method = "GET", std::string_view body = {}) {
  // Each call opens its own session and sends a single message on it, so calls share no connection
  // state.
  GObjectPtr<SoupSession> session = adopt(soup_session_new());
  GObjectPtr<SoupMessage> msg = adopt(soup_message_new(method, url.c_str()));
  // The same header is sent twice under two spellings, so a test can check that the server merges
  // repeats under one lower-case name.
  soup_message_headers_append(soup_message_get_request_headers(msg.get()), "X-Probe", "one");
  soup_message_headers_append(soup_message_get_request_headers(msg.get()), "x-probe", "two");
  // An empty body means no request body is attached, so a GET carries no Content-Type.
  if (!body.empty()) {
    GBytesPtr bytes(g_bytes_new(body.data(), body.size()));
    soup_message_set_request_body_from_bytes(msg.get(), "text/plain", bytes.get());
  }
  ErrorSlot error;
  GBytesPtr got(soup_session_send_and_read(session.get(), msg.get(), nullptr, error.out()));
  // The status is read even when the send failed, so a failed send gives whatever status the
  // message was left with instead of throwing.
  Reply reply{soup_message_get_status(msg.get()), ""};
  if (got) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(got.get(), &size));
    // An empty GBytes may hand back a null pointer, and assigning from null would be undefined, so
    // "" stands in with size 0.
    reply.body.assign(data != nullptr ? data : "", size);
  }
  return reply;
}

TEST(TestHttpServer, RecordsEveryPartOfTheRequest) {
  std::vector<std::string> seen;
  // The observer runs on the server's thread, but `seen` is only read after `fetch` has returned,
  // by which time that request has been recorded.
  HttpServer server(HttpAnswer{200, "fallback"}, [&seen](const HttpRequest& r) { seen.push_back(r.method + " " + r.path); });
  // The query is split off: "a/b?x=1&y" is recorded as path "/a/b" and query "x=1&y".
  const auto reply = fetch(server.base() + "a/b?x=1&y", "POST", "payload");
  EXPECT_EQ(reply.status, 200U);
  EXPECT_EQ(reply.body, "fallback");
  const auto all = server.requests();
  ASSERT_EQ(all.size(), 1U);
  EXPECT_EQ(all[0].method, "POST");
  EXPECT_EQ(all[0].path, "/a/b");
  EXPECT_EQ(all[0].query, "x=1&y");
  EXPECT_EQ(all[0].body, "payload");
  EXPECT_EQ(all[0].header("content-type"), std::optional<std::string>("text/plain"));
  // The two values "one" and "two" come back in the order they were sent, joined with ", ",
  // whatever case is used to look them up.
  EXPECT_EQ(all[0].header("X-PROBE"), std::optional<std::string>("one, two"));
  EXPECT_FALSE(all[0].header("Authorization"));
  EXPECT_EQ(seen, (std::vector<std::string>{"POST /a/b"}));
  EXPECT_EQ(server.requests("/a/b").size(), 1U);
  EXPECT_TRUE(server.requests("/other").empty());
}

TEST(TestHttpServer, CannedAnswersPerPath) {
  // With no fallback given, an unmatched path gets the default answer: 200 with an empty body.
  HttpServer server;
  server.answer("/x", 404, R"({"error":"nope"})");
  EXPECT_EQ(fetch(server.base() + "x").status, 404U);
  EXPECT_EQ(fetch(server.base() + "x").body, R"({"error":"nope"})");
  const auto other = fetch(server.base() + "y");
  EXPECT_EQ(other.status, 200U);
  EXPECT_TRUE(other.body.empty());
}

TEST(TestHttpServer, DelayedAnswerArrivesAfterTheDelay) {
  HttpServer server;
  // The answer is built in field order: status 201, body "late", no Location, not stalled, held
  // back 300 ms.
  server.answer("/slow", HttpAnswer{201, "late", "", false, std::chrono::milliseconds(300)});
  const auto started = std::chrono::steady_clock::now();
  const auto reply = fetch(server.base() + "slow");
  // The clock starts before the request is sent, so the measured time includes the whole 300 ms
  // hold.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(reply.status, 201U);
  EXPECT_EQ(reply.body, "late");
}

TEST(TestHttpServer, StopsWithAnAnswerStillHeldBack) {
  auto server = std::make_unique<HttpServer>();
  server->answer("/slow", HttpAnswer{200, "", "", false, std::chrono::seconds(30)});
  // Without a 30 s hold the answer would arrive before the server goes away; the client runs on
  // its own thread because `fetch` blocks.
  std::thread client([url = server->base() + "slow"] { fetch(url); });
  while (server->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above waits until the request has been recorded, so the server is destroyed while its
  // answer is still held back, and join then waits for the client's fetch to return.
  server.reset();
  client.join();
}

}  // namespace
}  // namespace tarsel::test
