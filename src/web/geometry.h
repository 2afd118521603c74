// Window geometry: the content size for a mode, and where the overlays sit in it.
#pragma once

#include <gdk/gdk.h>

#include "common/number.h"

namespace tarsel {

struct PixelSize {
  int width;
  int height;
  bool operator==(const PixelSize&) const = default;
};

inline constexpr Size kDefaultContentSize{1120, 780};
inline constexpr PixelSize kMinimumSize{900, 620};
inline constexpr int kMaximumSide = 16384;
inline constexpr int kStripHeight = 60;
inline constexpr int kStripGap = 300;
inline constexpr int kPlaceholderBottom = 18;
inline constexpr int kPlaceholderHeight = 20;

// Interactive windows are always the default size; a snapshot uses the requested size.
// A side that is not a finite number of at least one point falls back to the default
// side, and a huge side is capped, so no option can break the window or the picture.
PixelSize contentSizeFor(bool snapshotMode, Size requested);

// The smaller windows of snapshot mode keep their size: the minimum never exceeds them.
PixelSize minimumSizeFor(PixelSize content);

// The drag strip: the top 60 points except the rightmost 300 (empty when too narrow).
GdkRectangle dragStripRect(int width, int height);

// The placeholder: a full-width line 18 points above the bottom edge.
GdkRectangle placeholderRect(int width, int height);

}  // namespace tarsel
