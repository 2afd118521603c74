#include "status/status_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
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
const std::filesystem::path kThemeIndex = TARSEL_ICON_THEME_INDEX;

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

// The symbolic SVG is written by hand; each of its paths (the rim's and the shape's) holds
// the table's polygons, in a 100-unit box.
TEST(StatusIcon, SvgHoldsTheTablesPolygonsWithTheEvenOddRule) {
  const std::string svg = readFile(kSvg);
  ASSERT_FALSE(svg.empty()) << kSvg;
  EXPECT_NE(svg.find(R"(viewBox="0 0 100 100")"), std::string::npos);
  const auto outline = iconOutline(100);
  const auto hole = iconHole(100);
  const std::vector<std::vector<IconPoint>> table{{outline.begin(), outline.end()}, {hole.begin(), hole.end()}};

  const std::regex pathElement(R"(<path([^>]*)/>)");
  int paths = 0;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), pathElement); it != std::sregex_iterator(); ++it) {
    SCOPED_TRACE("path " + std::to_string(++paths));
    const std::string attributes = (*it)[1].str();
    EXPECT_NE(attributes.find(R"(fill-rule="evenodd")"), std::string::npos);
    std::smatch data;
    ASSERT_TRUE(std::regex_search(attributes, data, std::regex(R"( d="([^"]*)\")")));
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
    ASSERT_EQ(polygons.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
      ASSERT_EQ(polygons[i].size(), table[i].size()) << "polygon " << i;
      for (std::size_t j = 0; j < table[i].size(); ++j) {
        EXPECT_DOUBLE_EQ(polygons[i][j].x, table[i][j].x) << i << "/" << j;
        EXPECT_DOUBLE_EQ(polygons[i][j].y, table[i][j].y) << i << "/" << j;
      }
    }
  }
  EXPECT_EQ(paths, 2);
}

GObjectPtr<GdkPixbuf> loadSvgAt(int side) {
  GError* raw = nullptr;
  GObjectPtr<GdkPixbuf> image = adopt(gdk_pixbuf_new_from_file_at_size(kSvg.c_str(), side, side, &raw));
  if (raw != nullptr) ADD_FAILURE() << raw->message;
  g_clear_error(&raw);
  return image;
}

enum class Ink { dark, light, clear };

// What a pixel of an RGBA image shows: near-black, near-white or nothing.
Ink inkAt(GdkPixbuf* image, int x, int y) {
  const guint8* p = gdk_pixbuf_read_pixels(image) + y * gdk_pixbuf_get_rowstride(image) + x * 4;
  if (p[3] == 0) return Ink::clear;
  EXPECT_EQ(p[3], 255) << x << "," << y;
  return p[0] > 128 ? Ink::light : Ink::dark;
}

// Rendered as panels load it (GdkPixbuf's SVG loader) at 100 pixels, where a unit is one
// pixel: dark in the shape, a light rim just outside each edge (the hole's included), clear
// in the hole's middle and around it.
TEST(StatusIcon, SvgRendersADarkShapeInALightRim) {
  GObjectPtr<GdkPixbuf> image = loadSvgAt(100);
  ASSERT_NE(image.get(), nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(image.get()), 100);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(image.get()));
  struct Probe {
    int x, y;
    Ink ink;
  };
  const Probe probes[] = {
      {50, 20, Ink::dark},   // below the tip, above the hole
      {50, 90, Ink::dark},   // below the hole, above the base
      {34, 62, Ink::dark},   // left of the hole
      {66, 62, Ink::dark},   // right of the hole
      {50, 98, Ink::light},  // just below the base
      {16, 54, Ink::light},  // just left of the left wing
      {50, 44, Ink::light},  // just inside the hole's top
      {50, 60, Ink::clear},  // the hole's middle
      {5, 5, Ink::clear},    // outside, top left
      {90, 90, Ink::clear},  // outside, right of the base
  };
  for (const auto& p : probes) EXPECT_EQ(inkAt(image.get(), p.x, p.y), p.ink) << p.x << "," << p.y;
}

double luminance(const std::array<double, 3>& rgb) {
  const auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(rgb[0]) + 0.7152 * linear(rgb[1]) + 0.0722 * linear(rgb[2]);
}

double contrast(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  const double la = luminance(a) + 0.05;
  const double lb = luminance(b) + 0.05;
  return la > lb ? la / lb : lb / la;
}

// Panels that draw it as it is, at a bar's size: whatever the bar's colour, a good part of
// the icon stands at 3:1 or more against it once composed over the bar.
TEST(StatusIcon, DrawnAsItIsStandsOutOnAnyBar) {
  constexpr int kSide = 22;
  GObjectPtr<GdkPixbuf> image = loadSvgAt(kSide);
  ASSERT_NE(image.get(), nullptr);
  const int stride = gdk_pixbuf_get_rowstride(image.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(image.get());
  struct Bar {
    const char* what;
    std::array<int, 3> rgb;
  };
  const Bar bars[] = {
      {"black", {0, 0, 0}},
      {"white", {255, 255, 255}},
      {"a stock blue", {0x29, 0x80, 0xb9}},
      {"mid grey", {0x76, 0x76, 0x76}},
      {"dark grey", {0x24, 0x24, 0x24}},
      {"light grey", {0xf6, 0xf5, 0xf4}},
      {"a saturated red", {0xe0, 0x1b, 0x24}},
      {"a grey at the switch", {0x8a, 0x8a, 0x8a}},
  };
  for (const auto& bar : bars) {
    SCOPED_TRACE(bar.what);
    const std::array<double, 3> ground{bar.rgb[0] / 255.0, bar.rgb[1] / 255.0, bar.rgb[2] / 255.0};
    int standing = 0;
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        const guint8* p = pixels + y * stride + x * 4;
        const double a = p[3] / 255.0;
        std::array<double, 3> shown{};
        for (int c = 0; c < 3; ++c) shown[c] = (p[c] / 255.0) * a + ground[c] * (1 - a);
        if (contrast(shown, ground) >= 3.0) ++standing;
      }
    }
    // The shape alone covers about a third of the square.
    EXPECT_GE(standing, kSide * kSide / 6) << standing << " pixels at 3:1";
  }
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
  void addIndex() const { std::filesystem::copy_file(kThemeIndex, themes() / "hicolor" / "index.theme"); }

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

// Some panels search the folder they are handed and nothing else, as an icon theme: the
// name is found there only through the theme's index, which the bundle carries.
TEST(StatusIcon, PanelsThatSearchTheFolderAloneFindTheNameThroughItsIndex) {
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "with the index" : "without an index");
    IconBundle bundle;
    bundle.addIcon();
    if (indexed) bundle.addIndex();
    GObjectPtr<GtkIconTheme> theme = adopt(gtk_icon_theme_new());
    const std::string folder = statusIconThemePath(bundle.root()).string();
    const gchar* path[] = {folder.c_str()};
    gtk_icon_theme_set_search_path(theme.get(), path, 1);
    const std::string name(kStatusIconName);
    GObjectPtr<GtkIconInfo> info =
        adopt(gtk_icon_theme_lookup_icon(theme.get(), name.c_str(), 22, GtkIconLookupFlags{}));
    EXPECT_EQ(info.get() != nullptr, indexed);
  }
}

// What a recolouring panel does with the folder and the name it is handed: look the name up
// in an icon theme with that folder added, and load it as a symbolic icon in its own
// foreground. The shape comes out in that colour, whatever the file's own fill; the rim
// keeps its light stroke.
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
    EXPECT_GT(at(50, 98)[0], 230);  // the rim below the base
  }
}

}  // namespace
}  // namespace tarsel
