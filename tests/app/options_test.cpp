/*
 * Tests how scanArguments fills the snapshot path, URL and size from argument lists, and how
 * parseSize and parseWholeDouble treat unusual numbers. The table shows the rules. --size splits
 * its value on lower-case x, keeps the pieces that parse as numbers, and skips empty, non-numeric
 * or out-of-range ones. Exactly two numbers must remain, or the size keeps its previous value.
 * --url and --snapshot take the next argument whatever it looks like, and the last one wins.
 * Options with no following value, or written in joined or other-case form, are ignored.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tarsel {
namespace {

struct ScanCase {
  const char* name;
  std::vector<std::string_view> args;
  std::optional<std::string> path;
  std::optional<std::string> url;
  Size size;
};

// Lets googletest name a failing case by its name instead of dumping its bytes.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, FillsTheThreeOptions) {
  const ScanCase& c = GetParam();
  Options options;
  scanArguments(c.args, options);
  EXPECT_EQ(options.snapshotPath, c.path);
  EXPECT_EQ(options.snapshotURL, c.url);
  EXPECT_EQ(options.snapshotSize, c.size);
}

// The size that stays in place when no valid --size is given.
const Size kDefault{1120, 780};

INSTANTIATE_TEST_SUITE_P(
    Arguments, ScanTest,
    ::testing::Values(
        ScanCase{"none", {}, std::nullopt, std::nullopt, kDefault},
        ScanCase{"size", {"--size", "800x600"}, std::nullopt, std::nullopt, {800, 600}},
        ScanCase{"upper_x", {"--size", "800X600"}, std::nullopt, std::nullopt, kDefault},
        ScanCase{"word_in_middle", {"--size", "800xabcx600"}, std::nullopt, std::nullopt, {800, 600}},
        ScanCase{"three_numbers", {"--size", "800x600x2"}, std::nullopt, std::nullopt, kDefault},
        ScanCase{"stray_x", {"--size", "x800xx600x"}, std::nullopt, std::nullopt, {800, 600}},
        ScanCase{"exponents", {"--size", "1e3x5e2"}, std::nullopt, std::nullopt, {1000, 500}},
        ScanCase{"one_number", {"--size", "800"}, std::nullopt, std::nullopt, kDefault},
        ScanCase{"empty_size", {"--size", ""}, std::nullopt, std::nullopt, kDefault},
        ScanCase{"spaces", {"--size", " 800x600"}, std::nullopt, std::nullopt, kDefault},
        ScanCase{"fraction_and_sign", {"--size", "+10.5x-2"}, std::nullopt, std::nullopt, {10.5, -2}},
        ScanCase{"out_of_range", {"--size", "1e999x5x6"}, std::nullopt, std::nullopt, {5, 6}},
        ScanCase{"size_last", {"--size"}, std::nullopt, std::nullopt, kDefault},
        ScanCase{"snapshot_last", {"--snapshot"}, std::nullopt, std::nullopt, kDefault},
        ScanCase{"snapshot_empty", {"--snapshot", ""}, "", std::nullopt, kDefault},
        ScanCase{"good_then_bad_size", {"--size", "800x600", "--size", "junk"}, std::nullopt, std::nullopt,
                 {800, 600}},
        ScanCase{"two_urls", {"--url", "http://a/", "--url", "http://b/"}, std::nullopt, "http://b/", kDefault},
        ScanCase{"url_takes_option", {"--url", "--snapshot", "out.png"}, std::nullopt, "--snapshot", kDefault},
        ScanCase{"url_takes_size", {"--url", "--size", "800x600"}, std::nullopt, "--size", kDefault},
        ScanCase{"joined_form", {"--size=800x600", "--URL", "x", "-psn_0_1"}, std::nullopt, std::nullopt,
                 kDefault},
        ScanCase{"all_three",
                 {"--snapshot", "/tmp/x.png", "--url", "http://127.0.0.1:9/", "--size", "1600x1000"},
                 "/tmp/x.png", "http://127.0.0.1:9/", {1600, 1000}}),
    [](const auto& info) { return std::string(info.param.name); });

// parseSize keeps infinity, NaN and zero, leaving range checks to whatever uses the size.
TEST(ParseSize, NonFiniteAndZeroAreKeptForLaterSteps) {
  const auto inf = parseSize("infx0");
  ASSERT_TRUE(inf.has_value());
  EXPECT_TRUE(std::isinf(inf->width));
  EXPECT_EQ(inf->height, 0);
  const auto nan = parseSize("nanx5");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(nan->width));
}

TEST(ParseWholeDouble, IgnoresTheNumericLocale) {
  // A German numeric locale reads a comma as the decimal separator. setlocale returns null if that
  // locale isn't installed; then nothing changes and the check runs under the C locale only.
  const char* previous = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  EXPECT_EQ(parseWholeDouble("0.25"), 0.25);
  if (previous != nullptr) std::setlocale(LC_NUMERIC, "C");
}

TEST(ParseWholeDouble, RejectsEmbeddedNul) {
  // The explicit length keeps the trailing NUL inside the view.
  EXPECT_FALSE(parseWholeDouble(std::string_view("12\0", 3)).has_value());
}

}  // namespace
}  // namespace tarsel
