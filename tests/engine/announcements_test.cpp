/*
 * Tests the pieces that read the engine's announcement lines. LineBuffer joins arriving chunks and
 * cuts them at newlines. classifyLine sorts a line by an exact ENGINE or HOST prefix followed by a
 * space. The payload parsers pull the URL or host fields out of JSON, and the endpoint helpers
 * derive every address form from one base. Invalid UTF-8, text that is no URL and JSON of the
 * wrong shape are rejected; for host fields, a wrong type reads as empty.
 */
#include "engine/announcements.h"

#include "common/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsel {
namespace {

TEST(LineBuffer, SplitsOnlyAtNewlineAndKeepsCarriageReturn) {
  LineBuffer buffer;
  buffer.append(std::string_view("ENGINE {\"url\":"));
  // No newline yet, so no line: the partial text stays buffered until a later append completes it.
  EXPECT_FALSE(buffer.nextLine());
  buffer.append(std::string_view("\"x\"}\r\nHOST {}\nlast"));
  // Only \n ends a line. The \r of a CRLF pair stays in the returned line.
  EXPECT_EQ(buffer.nextLine(), "ENGINE {\"url\":\"x\"}\r");
  EXPECT_EQ(buffer.nextLine(), "HOST {}");
  EXPECT_FALSE(buffer.nextLine());
  // "last" is four bytes still waiting for its newline.
  EXPECT_EQ(buffer.pending(), 4U);
  buffer.append(std::string_view("\n"));
  EXPECT_EQ(buffer.nextLine(), "last");
}

TEST(LineBuffer, EmptyLinesAndNulBytesSurvive) {
  LineBuffer buffer;
  // The explicit length keeps the embedded NUL and the bytes after it. A view built from the
  // literal alone would stop at the NUL.
  buffer.append(std::string_view("\n\0a\n", 4));
  EXPECT_EQ(buffer.nextLine(), "");
  EXPECT_EQ(buffer.nextLine(), std::string("\0a", 2));
}

// A line far longer than the buffer keeps between lines, in pipe-sized chunks, with short
// lines on either side and the next line's start in the same chunk as its end.
TEST(LineBuffer, LongLineComesOutWholeAndTheBufferGoesOnAfterIt) {
  // 3 MiB + 7 bytes. The stream is 8 + 3145735 + 1 + 10 + 2 = 3145756 bytes, whose 49th and last
  // 64 KiB chunk starts at 3145728. That chunk holds the tail of the long line, its newline,
  // "ENGINE {}\n" and "HO".
  const std::string longLine(3 * 1024 * 1024 + 7, 'x');
  const std::string stream = "HOST {}\n" + longLine + "\nENGINE {}\nHO";
  LineBuffer buffer;
  std::vector<std::string> lines;
  constexpr std::size_t kChunk = 64 * 1024;
  // substr clamps the final chunk to the 28 bytes that remain.
  for (std::size_t at = 0; at < stream.size(); at += kChunk) {
    buffer.append(std::string_view(stream).substr(at, kChunk));
    while (auto line = buffer.nextLine()) lines.emplace_back(*line);
  }
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0], "HOST {}");
  EXPECT_EQ(lines[1], longLine);
  EXPECT_EQ(lines[2], "ENGINE {}");
  // The unfinished "HO" stays pending across the loop's end.
  EXPECT_EQ(buffer.pending(), 2U);
  buffer.append(std::string_view("ST {}\n"));
  EXPECT_EQ(buffer.nextLine(), "HOST {}");
  // Once a completed line is taken, nothing is pending, and the buffer goes on taking new lines.
  EXPECT_EQ(buffer.pending(), 0U);
  buffer.append(std::string_view("a\n"));
  EXPECT_EQ(buffer.nextLine(), "a");
}

TEST(ClassifyLine, PrefixesAreCaseSensitiveAndNeedTheSpace) {
  struct Case {
    const char* line;
    LineKind kind;
    const char* payload;
  };
  // Any change of case, a missing space or a leading space makes the line Other. Other leaves the
  // payload empty; otherwise the payload is everything after the space.
  const Case cases[] = {
      {"ENGINE {}", LineKind::Engine, "{}"}, {"HOST {\"a\":1}", LineKind::Host, "{\"a\":1}"},
      {"engine {}", LineKind::Other, ""},    {"ENGINE{}", LineKind::Other, ""},
      {"HOST", LineKind::Other, ""},         {" HOST {}", LineKind::Other, ""},
      {"host {}", LineKind::Other, ""},      {"Host {}", LineKind::Other, ""},
      {"Engine {}", LineKind::Other, ""},    {"HOST{}", LineKind::Other, ""},
  };
  for (const auto& c : cases) {
    std::string_view payload;
    EXPECT_EQ(classifyLine(c.line, payload), c.kind) << c.line;
    EXPECT_EQ(payload, c.payload) << c.line;
  }
}

TEST(Utf8, StrictValidation) {
  EXPECT_TRUE(isValidUtf8("ENGINE {\"url\":\"h\xc3\xa9\"}"));
  EXPECT_FALSE(isValidUtf8("ENGINE \xff"));
  EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));  // a surrogate half
}

TEST(EnginePayload, NeedsAnObjectWithAStringUrl) {
  EXPECT_EQ(parseEnginePayload(R"({"url":"http://127.0.0.1:5/","x":1})"), "http://127.0.0.1:5/");
  // A trailing \r, as left over from CRLF, is accepted after the object. Other trailing text after
  // the object makes the whole payload invalid.
  EXPECT_EQ(parseEnginePayload("{\"url\":\"http://127.0.0.1:5/\"}\r"), "http://127.0.0.1:5/");
  // An array, a non-string url, a missing url, truncated JSON, a bare string, empty text and
  // trailing words are each rejected.
  for (const char* bad : {"[\"url\"]", "{\"url\":5}", "{}", "{\"url\":", "\"x\"", "", "{\"url\":\"a\"} x"}) {
    EXPECT_FALSE(parseEnginePayload(bad)) << bad;
  }
}

TEST(HostPayload, WrongTypesCountAsEmpty) {
  struct Case {
    const char* json;
    bool ok;
    const char* token;
    const char* file;
  };
  // Unparseable text and any non-object give no value. An object gives a value even when a field
  // is missing or of the wrong type, and that field reads as empty.
  const Case cases[] = {
      {R"({"token":"t","biometric_file":"/f"})", true, "t", "/f"},
      {R"({})", true, "", ""},
      {R"({"token":5,"biometric_file":null})", true, "", ""},
      {R"({"token":"t","biometric_file":["/f"]})", true, "t", ""},
      {R"([])", false, "", ""},
      {R"("t")", false, "", ""},
      {R"({"token":)", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto host = parseHostPayload(c.json);
    ASSERT_EQ(host.has_value(), c.ok) << c.json;
    if (!host) continue;
    EXPECT_EQ(host->token, c.token) << c.json;
    EXPECT_EQ(host->file, c.file) << c.json;
  }
}

TEST(RemoveAll, RemovesEveryLiteralOccurrence) {
  EXPECT_EQ(removeAll("http://127.0.0.1:5/?host=mac", kHostQuery), "http://127.0.0.1:5/");
  // Every occurrence is removed, including ones that follow each other directly, leaving only "a"
  // and "b".
  EXPECT_EQ(removeAll("a?host=macb?host=mac?host=mac", kHostQuery), "ab");
  // The match is literal and case-sensitive.
  EXPECT_EQ(removeAll("?HOST=MAC", kHostQuery), "?HOST=MAC");
  EXPECT_EQ(removeAll("", kHostQuery), "");
}

}  // namespace
}  // namespace tarsel

namespace tarsel {
namespace {

TEST(ParseURL, TextAUrlMayNotHoldMakesNoUrl) {
  struct Case {
    const char* text;
    bool url;
  };
  // A percent-encoded space is accepted. A raw space, a newline, non-ASCII bytes in the host, a
  // relative path and empty text all give no URL.
  const Case cases[] = {{"http://127.0.0.1:5/?host=mac", true}, {"https://x.org/a%20b", true},
                        {"http://127.0.0.1:5/a b", false},      {"http://127.0.0.1:5/\n", false},
                        {"http://h\xc3\xa9.org/", false},        {"relative/path", false},
                        {"", false}};
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(parseURL(c.text)), c.url) << c.text;
}

}  // namespace
}  // namespace tarsel

namespace tarsel {
namespace {

// Every part of the host takes the engine from this one value; each field must name the
// same engine, in the form its user needs.
TEST(EngineEndpoint, OneValueForThePageThePollTheFingerprintSideAndTheBridge) {
  struct Case {
    const char* name;
    std::optional<EngineEndpoint> endpoint;
    std::optional<EngineEndpoint> expected;
  };
  // From an announced base, page is the base with the host query appended verbatim, even when the
  // base already carries one. base is the announced text, engineURL is the base with every host
  // query removed, and port is the named port or empty. From a page, base and engineURL are both
  // the page without its host query.
  const Case cases[] = {
      {"announced base", endpointOfAnnounced("http://127.0.0.1:5173/"),
       EngineEndpoint{"http://127.0.0.1:5173/?host=mac", "http://127.0.0.1:5173/", "http://127.0.0.1:5173/", "5173"}},
      {"announced base that carries the host query itself", endpointOfAnnounced("http://127.0.0.1:7/?host=mac"),
       EngineEndpoint{"http://127.0.0.1:7/?host=mac?host=mac", "http://127.0.0.1:7/?host=mac", "http://127.0.0.1:7/",
                      "7"}},
      {"announced base without a port", endpointOfAnnounced("http://127.0.0.1/"),
       EngineEndpoint{"http://127.0.0.1/?host=mac", "http://127.0.0.1/", "http://127.0.0.1/", ""}},
      {"announced text that is no URL", endpointOfAnnounced("not a url"), std::nullopt},
      {"snapshot page as given", endpointOfPage("http://127.0.0.1:8080/?host=mac"),
       EngineEndpoint{"http://127.0.0.1:8080/?host=mac", "http://127.0.0.1:8080/", "http://127.0.0.1:8080/", "8080"}},
      {"snapshot page that is no URL", endpointOfPage("not a url"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One side holding an endpoint while the other holds none fails the row outright, before any
    // field is read.
    ASSERT_EQ(c.endpoint.has_value(), c.expected.has_value());
    if (!c.expected) continue;
    EXPECT_EQ(c.endpoint->page, c.expected->page);
    EXPECT_EQ(c.endpoint->base, c.expected->base);
    EXPECT_EQ(c.endpoint->engineURL, c.expected->engineURL);
    EXPECT_EQ(c.endpoint->port, c.expected->port);
  }
}

}  // namespace
}  // namespace tarsel
