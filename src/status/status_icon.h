// The tray icon: a pointed outline with a diamond cut out of it, one even-odd path in
// opaque black, so that the panel may tint it for light and dark themes.
#pragma once

#include <cairo.h>

#include <array>
#include <filesystem>

namespace tarsel {

struct IconPoint {
  double x = 0;
  double y = 0;
};

// Vertices in drawing order for an icon `side` units wide, origin at the top left, y
// growing downwards.
std::array<IconPoint, 9> iconOutline(double side);
std::array<IconPoint, 4> iconHole(double side);

// Fills both polygons with the even-odd rule into the square (0, 0, side, side).
void drawStatusIcon(cairo_t* cr, double side);

// The icon rendered at `pixels` × `pixels` as a transparent PNG. False when the file could
// not be written.
bool writeStatusIconPng(const std::filesystem::path& path, int pixels);

}  // namespace tarsel
