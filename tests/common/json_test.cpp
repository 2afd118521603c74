/*
 * Checks the JSON member helpers against one value of each kind. stringMember gives text only for
 * a string member, including the empty string. It gives nothing for any other kind, a missing key
 * or a document that is not an object. isTrueMember holds only for the boolean true.
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

TEST(JsonMembers, OnlyTextIsText) {
  const auto object = nlohmann::json::parse(R"({"s":"x","e":"","n":1,"b":true,"z":null,"o":{},"a":["x"]})");
  struct Case {
    const char* key;
    std::optional<std::string> text;
  };
  const Case cases[] = {{"s", "x"}, {"e", ""}, {"n", {}}, {"b", {}}, {"z", {}}, {"o", {}}, {"a", {}}, {"missing", {}}};
  for (const auto& c : cases) EXPECT_EQ(stringMember(object, c.key), c.text) << c.key;
  // Not an object at all: nothing, and no exception from nlohmann's operator[].
  for (const char* text : {"[\"s\"]", "\"s\"", "null", "3"}) {
    EXPECT_EQ(stringMember(nlohmann::json::parse(text), "s"), std::nullopt) << text;
  }
  // The OrEmpty form turns a number member into an empty string rather than no value.
  EXPECT_EQ(stringMemberOrEmpty(object, "n"), "");
}

TEST(JsonMembers, OnlyTrueIsTrue) {
  const auto object = nlohmann::json::parse(R"({"t":true,"f":false,"one":1,"text":"true"})");
  EXPECT_TRUE(isTrueMember(object, "t"));
  for (const char* key : {"f", "one", "text", "missing"}) EXPECT_FALSE(isTrueMember(object, key)) << key;
  EXPECT_FALSE(isTrueMember(nlohmann::json::array({true}), "t"));
}

}  // namespace
}  // namespace tarsel
