#include "status/status_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/glib_ptr.h"

namespace tarsel {
namespace {

const std::filesystem::path kSvg = TARSEL_STATUS_ICON_SVG;

TEST(StatusIcon, GeometryAtEighteenPoints) {
  const auto outline = iconOutline(18);
  const auto hole = iconHole(18);
  EXPECT_NEAR(outline[0].x, 9.0, 1e-9);
  EXPECT_NEAR(outline[0].y, 0.72, 1e-9);  // the tip
  EXPECT_NEAR(hole[0].x, 9.0, 1e-9);
  EXPECT_NEAR(hole[0].y, 7.56, 1e-9);  // the hole's top vertex
  // Symmetric about the vertical axis: vertex i mirrors vertex n - i.
  for (std::size_t i = 1; i < outline.size(); ++i) {
    EXPECT_NEAR(outline[i].x + outline[outline.size() - i].x, 18.0, 1e-9) << i;
    EXPECT_NEAR(outline[i].y, outline[outline.size() - i].y, 1e-9) << i;
  }
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The symbolic SVG is written by hand; its polygons must be the table's, in a 100-unit box.
TEST(StatusIcon, SvgHoldsTheTablesPolygonsWithTheEvenOddRule) {
  const std::string svg = readFile(kSvg);
  ASSERT_FALSE(svg.empty()) << kSvg;
  EXPECT_NE(svg.find(R"(viewBox="0 0 100 100")"), std::string::npos);
  EXPECT_NE(svg.find(R"(fill-rule="evenodd")"), std::string::npos);

  std::smatch data;
  ASSERT_TRUE(std::regex_search(svg, data, std::regex(R"( d="([^"]*)\")")));
  std::vector<std::vector<IconPoint>> polygons;
  std::istringstream path(data[1].str());
  std::string command;
  while (path >> command) {
    if (command == "M") polygons.emplace_back();
    if (command == "M" || command == "L") {
      ASSERT_FALSE(polygons.empty());
      IconPoint p;
      ASSERT_TRUE(path >> p.x >> p.y) << "after " << command;
      polygons.back().push_back(p);
    } else {
      ASSERT_EQ(command, "Z");
    }
  }
  const auto outline = iconOutline(100);
  const auto hole = iconHole(100);
  const std::vector<std::vector<IconPoint>> table{{outline.begin(), outline.end()}, {hole.begin(), hole.end()}};
  ASSERT_EQ(polygons.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    ASSERT_EQ(polygons[i].size(), table[i].size()) << "polygon " << i;
    for (std::size_t j = 0; j < table[i].size(); ++j) {
      EXPECT_DOUBLE_EQ(polygons[i][j].x, table[i][j].x) << i << "/" << j;
      EXPECT_DOUBLE_EQ(polygons[i][j].y, table[i][j].y) << i << "/" << j;
    }
  }
}

// Rendered as panels load it (GdkPixbuf's SVG loader) at 100 pixels, where a unit is one
// pixel: opaque in the outline, clear in the hole and around it; centres of pixels well
// inside or outside each shape.
TEST(StatusIcon, SvgRendersOpaqueInTheOutlineAndClearInTheHole) {
  GError* raw = nullptr;
  GObjectPtr<GdkPixbuf> image = adopt(gdk_pixbuf_new_from_file_at_size(kSvg.c_str(), 100, 100, &raw));
  const std::string why = raw != nullptr ? raw->message : "";
  g_clear_error(&raw);
  ASSERT_NE(image.get(), nullptr) << why;
  ASSERT_EQ(gdk_pixbuf_get_width(image.get()), 100);
  ASSERT_EQ(gdk_pixbuf_get_height(image.get()), 100);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(image.get()));
  const int stride = gdk_pixbuf_get_rowstride(image.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(image.get());
  const auto alpha = [&](int x, int y) { return static_cast<int>(pixels[y * stride + x * 4 + 3]); };

  struct Probe {
    int x, y;
    int alpha;
  };
  const Probe probes[] = {
      {50, 20, 255},  // below the tip, above the hole
      {50, 90, 255},  // below the hole, above the base
      {35, 60, 255},  // left of the hole
      {64, 60, 255},  // right of the hole
      {50, 60, 0},    // the hole's middle
      {50, 45, 0},    // just inside the hole's top
      {50, 1, 0},     // above the tip
      {5, 5, 0},      // outside, top left
      {85, 90, 0},    // outside, right of the base
      {50, 98, 0},    // below the base
  };
  for (const auto& p : probes) EXPECT_EQ(alpha(p.x, p.y), p.alpha) << p.x << "," << p.y;
}

// A bundle in a private folder: Contents/Resources/icons, with or without the icon.
class IconBundle {
 public:
  IconBundle() : root_(std::filesystem::temp_directory_path() / ("tarsel-icon-bundle-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(themes() / std::filesystem::path(kStatusIconFile).parent_path());
  }
  IconBundle(const IconBundle&) = delete;
  IconBundle& operator=(const IconBundle&) = delete;
  ~IconBundle() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path themes() const { return root_ / "Contents" / "Resources" / "icons"; }
  void addIcon() const { std::filesystem::copy_file(kSvg, themes() / kStatusIconFile); }

 private:
  std::filesystem::path root_;
};

TEST(StatusIcon, ThemeFolderOnlyWhenTheBundleCarriesTheIcon) {
  IconBundle bundle;
  EXPECT_EQ(statusIconThemePath(bundle.root()), std::filesystem::path());  // the folder, but no icon
  bundle.addIcon();
  EXPECT_EQ(statusIconThemePath(bundle.root()), bundle.themes());
  EXPECT_EQ(statusIconThemePath({}), std::filesystem::path());  // no bundle found
}

// What a recolouring panel does with the folder and the name it is handed: look the name up
// in an icon theme with that folder added, and load it as a symbolic icon in its own
// foreground. The outline comes out in that colour, whatever the file's own fill.
TEST(StatusIcon, PanelsFindTheNameInTheThemeFolderAndRecolourIt) {
  IconBundle bundle;
  bundle.addIcon();
  GObjectPtr<GtkIconTheme> theme = adopt(gtk_icon_theme_new());
  gtk_icon_theme_append_search_path(theme.get(), statusIconThemePath(bundle.root()).c_str());
  const std::string name(kStatusIconName);
  GObjectPtr<GtkIconInfo> info =
      adopt(gtk_icon_theme_lookup_icon(theme.get(), name.c_str(), 100, GTK_ICON_LOOKUP_FORCE_SIZE));
  ASSERT_NE(info.get(), nullptr) << "no " << name << " under " << bundle.themes();
  ASSERT_TRUE(gtk_icon_info_is_symbolic(info.get()));

  struct Case {
    const char* what;
    GdkRGBA foreground;
  };
  const Case cases[] = {{"white, as on a dark bar", {1, 1, 1, 1}}, {"black, as on a light bar", {0, 0, 0, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GError* raw = nullptr;
    GObjectPtr<GdkPixbuf> image =
        adopt(gtk_icon_info_load_symbolic(info.get(), &c.foreground, nullptr, nullptr, nullptr, nullptr, &raw));
    const std::string why = raw != nullptr ? raw->message : "";
    g_clear_error(&raw);
    ASSERT_NE(image.get(), nullptr) << why;
    ASSERT_EQ(gdk_pixbuf_get_width(image.get()), 100);
    const int stride = gdk_pixbuf_get_rowstride(image.get());
    const guint8* pixels = gdk_pixbuf_read_pixels(image.get());
    const auto at = [&](int x, int y) { return pixels + y * stride + x * 4; };
    const int shade = c.foreground.red > 0.5 ? 255 : 0;
    for (const auto& [x, y] : {std::pair{50, 20}, std::pair{35, 60}, std::pair{50, 90}}) {
      const guint8* p = at(x, y);
      EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}), (std::array<int, 4>{shade, shade, shade, 255}))
          << x << "," << y;
    }
    EXPECT_EQ(at(50, 60)[3], 0);  // the hole stays clear
  }
}

}  // namespace
}  // namespace tarsel
