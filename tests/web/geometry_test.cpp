/*
 * Table tests of window geometry: the content size chosen for interactive and snapshot runs, its
 * fallbacks and caps, the minimum window size, and the drag-strip and placeholder rectangles, all
 * as fixed pixel numbers.
 */
#include "web/geometry.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarsel {
namespace {

TEST(ContentSize, InteractiveIgnoresTheSizeOption) {
  // Interactive mode ignores the request and gives 1120×780; in the other mode the request is used
  // as given.
  EXPECT_EQ(contentSizeFor(false, {1600, 1000}), (PixelSize{1120, 780}));
  EXPECT_EQ(contentSizeFor(true, {1600, 1000}), (PixelSize{1600, 1000}));
}

TEST(ContentSize, UnusableSidesFallBackAndHugeOnesAreCapped) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Size requested;
    PixelSize expected;
  };
  const Case cases[] = {
      {{0, 0}, {1120, 780}},        {{-5, 600}, {1120, 600}},     {{inf, nan}, {1120, 780}},
      {{800.6, 600.4}, {801, 600}}, {{0.5, 2}, {1120, 2}},         {{1e12, 10}, {kMaximumSide, 10}},
      {{300, 200}, {300, 200}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contentSizeFor(true, c.requested), c.expected) << c.requested.width << "x" << c.requested.height;
  }
}

TEST(MinimumSize, NeverLargerThanASmallSnapshot) {
  EXPECT_EQ(minimumSizeFor({1600, 1000}), (PixelSize{900, 620}));
  // A 400-wide request keeps its width of 400, below 900, while 700 in height is reduced to 620.
  EXPECT_EQ(minimumSizeFor({400, 700}), (PixelSize{400, 620}));
}

TEST(Overlays, StripAndPlaceholderFollowTheWindow) {
  const GdkRectangle strip = dragStripRect(1600, 1000);
  EXPECT_EQ(strip.x, 0);
  EXPECT_EQ(strip.y, 0);
  // 1300 is the window width 1600 less 300, at a height of 60.
  EXPECT_EQ(strip.width, 1300);
  EXPECT_EQ(strip.height, 60);
  // With a width of 250, less than 300, the strip is 0 wide, and its height is held to the
  // window's 40.
  EXPECT_EQ(dragStripRect(250, 40).width, 0);
  EXPECT_EQ(dragStripRect(250, 40).height, 40);
  const GdkRectangle label = placeholderRect(1120, 780);
  // The label is 20 high, full width, and its bottom sits 18 pixels above the bottom edge.
  EXPECT_EQ(label.y, 780 - 18 - 20);
  EXPECT_EQ(label.width, 1120);
  EXPECT_EQ(label.height, 20);
}

}  // namespace
}  // namespace tarsel
