/*
 * Checks, case by case, which messages from the page the bridge accepts and how it answers them.
 * acceptBridgeMessage takes a message name, its JSON text, the sending origin and the announced
 * port, and yields the request's id and object body only when all of them pass. bridgeOp reads the
 * operation out of an accepted body. replyScript turns an id and a reply into a guarded call to a
 * page function, and outcomeReport reduces a reply to four typed fields.
 */
#include "biometric/bridge/page_bridge.h"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

TEST(AcceptBridgeMessage, ChecksInOrder) {
  struct Case {
    const char* what;
    const char* name;
    const char* body;
    const char* origin;
    const char* port;
    std::optional<std::int64_t> id;
  };
  const Case cases[] = {
      {"accepted", "biometric", R"({"id":7,"op":"status"})", "http://127.0.0.1:4000", "4000", 7},
      {"https counts too", "biometric", R"({"id":-3})", "https://127.0.0.1:4000", "4000", -3},
      {"integral float", "biometric", R"({"id":42.0})", "http://127.0.0.1:4000", "4000", 42},
      {"other name", "Biometric", R"({"id":7})", "http://127.0.0.1:4000", "4000", std::nullopt},
      {"array body", "biometric", R"([7])", "http://127.0.0.1:4000", "4000", std::nullopt},
      {"not json", "biometric", R"({"id":7)", "http://127.0.0.1:4000", "4000", std::nullopt},
      {"no id", "biometric", R"({"op":"status"})", "http://127.0.0.1:4000", "4000", std::nullopt},
      {"id as digits", "biometric", R"({"id":"7"})", "http://127.0.0.1:4000", "4000", std::nullopt},
      {"fractional id", "biometric", R"({"id":7.5})", "http://127.0.0.1:4000", "4000", std::nullopt},
      {"id beyond 2^53", "biometric", R"({"id":1e+21})", "http://127.0.0.1:4000", "4000", std::nullopt},
      {"boolean id", "biometric", R"({"id":true})", "http://127.0.0.1:4000", "4000", std::nullopt},
      {"another port", "biometric", R"({"id":7})", "http://127.0.0.1:4001", "4000", std::nullopt},
      {"by name", "biometric", R"({"id":7})", "http://localhost:4000", "4000", std::nullopt},
      {"ipv6 loopback", "biometric", R"({"id":7})", "http://[::1]:4000", "4000", std::nullopt},
      {"opaque origin", "biometric", R"({"id":7})", "null", "4000", std::nullopt},
      {"no port in origin", "biometric", R"({"id":7})", "http://127.0.0.1", "4000", std::nullopt},
      {"engine not announced", "biometric", R"({"id":7})", "http://127.0.0.1:4000", "", std::nullopt},
      {"empty origin", "biometric", R"({"id":7})", "", "4000", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto request = acceptBridgeMessage(c.name, c.body, c.origin, c.port);
    // Stops at the first row whose acceptance differs from the table and names it by its what
    // text.
    ASSERT_EQ(request.has_value(), c.id.has_value()) << c.what;
    if (request) {
      EXPECT_EQ(request->id, *c.id) << c.what;
      EXPECT_TRUE(request->body.is_object()) << c.what;
    }
  }
}

// An op that is missing or not a string reads as empty rather than as an error.
TEST(BridgeOp, TextOrEmpty) {
  EXPECT_EQ(bridgeOp(nlohmann::json::parse(R"({"op":"unlock"})")), "unlock");
  EXPECT_EQ(bridgeOp(nlohmann::json::parse(R"({"op":5})")), "");
  EXPECT_EQ(bridgeOp(nlohmann::json::parse(R"({})")), "");
}

TEST(ReplyScript, CallsThePageFunctionBehindItsGuard) {
  EXPECT_EQ(replyScript(42, {{"ok", true}}),
            R"(window.__tarselBiometric && window.__tarselBiometric(42, {"ok":true}))");
  // Text in the reply cannot break out of the call.
  const auto script = replyScript(1, {{"message", "a\"); alert(1); (\"\u2028"}});
  ASSERT_TRUE(script);
  EXPECT_EQ(*script, "window.__tarselBiometric && window.__tarselBiometric(1, {\"message\":\"a\\\"); alert(1); "
                     "(\\\"\u2028\"})");
  // A reply with bytes that are not UTF-8 is still answered, with U+FFFD in their place.
  EXPECT_EQ(replyScript(1, {{"message", std::string("a\xff")}}),
            "window.__tarselBiometric && window.__tarselBiometric(1, {\"message\":\"a\xef\xbf\xbd\"})");
}

// op comes from the argument. ok is kept only when it is boolean, else false, and code and message
// only when they are strings, else empty, so each report here has exactly these four keys.
TEST(OutcomeReport, CopiesOnlyWellTypedFields) {
  EXPECT_EQ(outcomeReport("unlock", {{"ok", true}}),
            (nlohmann::json{{"op", "unlock"}, {"ok", true}, {"code", ""}, {"message", ""}}));
  EXPECT_EQ(outcomeReport("", {{"ok", false}, {"code", "bad_op"}, {"message", "unknown op "}}),
            (nlohmann::json{{"op", ""}, {"ok", false}, {"code", "bad_op"}, {"message", "unknown op "}}));
  EXPECT_EQ(outcomeReport("x", {{"ok", 1}, {"code", 3}}),
            (nlohmann::json{{"op", "x"}, {"ok", false}, {"code", ""}, {"message", ""}}));
}

}  // namespace
}  // namespace tarsel
