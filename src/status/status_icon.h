// The tray icon: a pointed outline with a diamond cut out of it, one even-odd path. Panels
// get it as a symbolic SVG from an icon theme, by name, so that they can paint it in their
// own foreground; the table here is the geometry that file is checked against.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

namespace tarsel {

struct IconPoint {
  double x = 0;
  double y = 0;
};

// Vertices in drawing order for an icon `side` units wide, origin at the top left, y
// growing downwards.
std::array<IconPoint, 9> iconOutline(double side);
std::array<IconPoint, 4> iconHole(double side);

// The icon's name in the hicolor theme, and its file's place inside a theme folder.
inline constexpr std::string_view kStatusIconName = "org.tarsel.Wallet-symbolic";
inline constexpr std::string_view kStatusIconFile = "hicolor/symbolic/apps/org.tarsel.Wallet-symbolic.svg";

// The icon theme folder to hand to the panel: the bundle's own when it carries the icon,
// otherwise empty, and the panel finds the installed icon in the system's hicolor theme.
std::filesystem::path statusIconThemePath(const std::filesystem::path& bundleRoot);

}  // namespace tarsel
