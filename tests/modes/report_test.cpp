/*
 * Tests the report helpers: strict delay parsing, clamping the delay to milliseconds, and the
 * one-line probe and window reports.
 */
#include "modes/report.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarsel {
namespace {

TEST(SnapshotDelay, WholeNumbersOnly) {
  struct Case {
    const char* value;
    double seconds;
  };
  // Only a plain whole number of text counts: units, leading spaces, nan and inf give 0. Negative
  // and fractional values come through unchanged.
  const Case cases[] = {{nullptr, 0}, {"2", 2},   {"0.25", 0.25}, {"2s", 0}, {" 2", 0},
                        {"", 0},      {"-1", -1}, {"nan", 0},     {"inf", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(snapshotDelaySeconds(c.value), c.seconds) << (c.value ? c.value : "(unset)");
  }
}

TEST(SnapshotDelay, MillisecondsNeverOverflow) {
  // Negative delays clamp to 0 and huge ones to the unsigned maximum. 0.25 s scales to 250 ms.
  EXPECT_EQ(delayMilliseconds(-3), 0U);
  EXPECT_EQ(delayMilliseconds(0.25), 250U);
  EXPECT_EQ(delayMilliseconds(1e300), std::numeric_limits<unsigned>::max());
}

TEST(ProbeLine, EndsInASpaceWithoutAnError) {
  // Even without an error the line keeps the space before the newline.
  EXPECT_EQ(probeLine(std::string("T"), ""), "probe: T \n");
  EXPECT_EQ(probeLine(std::nullopt, ""), "probe: nil \n");
  EXPECT_EQ(probeLine(std::nullopt, "p.html:1:2: Error: boom"), "probe: nil p.html:1:2: Error: boom\n");
}

TEST(SmokeLine, FormatsEveryField) {
  WindowReport report{1120.7, 780.2, true, false, true, "http://127.0.0.1:5/a/b?host=mac#x", "Tarsel Wallet"};
  // Sizes are truncated, so 1120.7 becomes 1120. The page shows only the URI's path, without
  // scheme, host, query or fragment.
  EXPECT_EQ(smokeLine(report),
            "window 1120x780 visible=true on_screen=false key=true page=/a/b title=Tarsel Wallet\n");
  report.pageURI.clear();
  report.visible = false;
  EXPECT_EQ(smokeLine(report),
            "window 1120x780 visible=false on_screen=false key=true page= title=Tarsel Wallet\n");
}

}  // namespace
}  // namespace tarsel
