/*
 * Turns requested window sizes into whole-pixel sides and places the drag strip and placeholder
 * inside an overlay's current allocation, clamping each side so a too-small area gives an empty
 * rectangle rather than a negative one.
 */
#include "web/geometry.h"

#include <algorithm>
#include <cmath>

namespace tarsel {

namespace {

int sideFor(double requested, double fallback) {
  // NaN, infinities and sides under one point take the fallback, so a requested width of 0.4 gives
  // 1120.
  if (!std::isfinite(requested) || requested < 1.0) return static_cast<int>(fallback);
  // Capped before rounding: a side beyond what a long holds has no rounded value.
  return static_cast<int>(std::lround(std::min(requested, static_cast<double>(kMaximumSide))));
}

}  // namespace

PixelSize contentSizeFor(bool snapshotMode, Size requested) {
  if (!snapshotMode) requested = kDefaultContentSize;
  return {sideFor(requested.width, kDefaultContentSize.width),
          sideFor(requested.height, kDefaultContentSize.height)};
}

PixelSize minimumSizeFor(PixelSize content) {
  return {std::min(kMinimumSize.width, content.width), std::min(kMinimumSize.height, content.height)};
}

GdkRectangle dragStripRect(int width, int height) {
  // A width of 250 gives max(0, -50) = 0, an empty strip; a height of 40 gives a 40-point strip.
  return {0, 0, std::max(0, width - kStripGap), std::clamp(kStripHeight, 0, std::max(0, height))};
}

GdkRectangle placeholderRect(int width, int height) {
  const int y = std::max(0, height - kPlaceholderBottom - kPlaceholderHeight);
  return {0, y, std::max(0, width), kPlaceholderHeight};
}

}  // namespace tarsel
