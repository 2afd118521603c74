/*
 * Tests number display by locale. DecimalFormatter groups digits and picks the decimal mark per
 * locale id. numericLocaleId chooses that id from the process's numeric locale and then from the
 * environment.
 */
#include "status/number_format.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tarsel {
namespace {

TEST(DecimalFormatter, FollowsTheLocale) {
  struct Case {
    const char* locale;
    double value;
    const char* expected;
  };
  // en_US_POSIX formats with no grouping separator. 1234567.0 prints like the integer, with no
  // fractional part.
  const Case cases[] = {
      {"en_US", 1234567, "1,234,567"}, {"de_DE", 1234567, "1.234.567"}, {"en_US", 0, "0"},
      {"en_US", 12.5, "12.5"},         {"de_DE", 12.5, "12,5"},         {"en_US", 1234567.0, "1,234,567"},
      {"en_US", -42, "-42"},           {"en_US_POSIX", 1234567, "1234567"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecimalFormatter(c.locale).format(c.value), c.expected) << c.locale << " " << c.value;
  }
}

TEST(NumericLocaleId, ProcessLocaleFirstThenEnvironment) {
  struct Case {
    const char* lcNumeric;
    std::map<std::string, std::string> env;
    const char* expected;
  };
  // A process locale other than C wins, with its encoding and @modifier stripped. Under C the
  // environment is read in order LC_ALL, LC_NUMERIC, LANG, and an empty value counts as unset. C,
  // C.UTF-8, POSIX or nothing map to en_US_POSIX.
  const Case cases[] = {
      {"de_DE.UTF-8", {{"LANG", "en_US.UTF-8"}}, "de_DE"},
      {"en_US.UTF-8", {}, "en_US"},
      {"sr_RS.UTF-8@latin", {}, "sr_RS"},
      // A locale the system lacks leaves the process in C; ICU has the data anyway.
      {"C", {{"LANG", "de_DE.UTF-8"}}, "de_DE"},
      {"C", {{"LC_ALL", "fr_FR.UTF-8"}, {"LC_NUMERIC", "de_DE"}, {"LANG", "en_US"}}, "fr_FR"},
      {"C", {{"LC_ALL", ""}, {"LC_NUMERIC", "de_DE"}, {"LANG", "en_US"}}, "de_DE"},
      {"C", {{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}, "en_US_POSIX"},
      {"C.UTF-8", {}, "en_US_POSIX"},
      {"POSIX", {{"LANG", "POSIX"}}, "en_US_POSIX"},
      {"", {}, "en_US_POSIX"},
  };
  for (const auto& c : cases) {
    // Answers only from the case's map and gives null for any other name, so the real environment
    // plays no part.
    const auto lookup = [&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it != c.env.end() ? it->second.c_str() : nullptr;
    };
    EXPECT_EQ(numericLocaleId(c.lcNumeric, lookup), c.expected) << c.lcNumeric;
  }
}

}  // namespace
}  // namespace tarsel
