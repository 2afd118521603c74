/*
 * Scales the icon's two fixed polygons, given in hundredths of the width, to any side length, and
 * finds the icon theme folder inside an app bundle. statusIconThemePath returns the bundle's
 * Contents/Resources/icons folder only when the symbolic SVG file is there, and an empty path
 * otherwise, including for an empty bundle root.
 */
#include "status/status_icon.h"

#include <system_error>

namespace tarsel {

namespace {

// In hundredths of the icon's width.
constexpr std::array<IconPoint, 9> kOutline{{
    {50, 4}, {74, 34}, {67, 58}, {80, 54}, {61, 96}, {39, 96}, {20, 54}, {33, 58}, {26, 34},
}};
constexpr std::array<IconPoint, 4> kHole{{{50, 42}, {59, 58}, {50, 82}, {41, 58}}};

template <std::size_t N>
std::array<IconPoint, N> scaled(const std::array<IconPoint, N>& points, double side) {
  // With side 32, u is 0.32, so the vertex {50, 4} becomes {16, 1.28}.
  const double u = side / 100.0;
  std::array<IconPoint, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = {points[i].x * u, points[i].y * u};
  return out;
}

}  // namespace

std::array<IconPoint, 9> iconOutline(double side) { return scaled(kOutline, side); }
std::array<IconPoint, 4> iconHole(double side) { return scaled(kHole, side); }

std::filesystem::path statusIconThemePath(const std::filesystem::path& bundleRoot) {
  if (bundleRoot.empty()) return {};
  const auto folder = bundleRoot / "Contents" / "Resources" / "icons";
  std::error_code error;
  // The error_code overload makes a missing or unreadable path answer false instead of throwing,
  // so the caller gets the empty path.
  if (!std::filesystem::is_regular_file(folder / kStatusIconFile, error)) return {};
  return folder;
}

}  // namespace tarsel
