#include "status/status_icon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace tarsel {
namespace {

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

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const noexcept { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;

std::uint32_t pixel(cairo_surface_t* surface, int x, int y) {
  const auto* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
}

// At 100 pixels a unit is one pixel; centres of pixels well inside or outside each shape.
TEST(StatusIcon, RenderedPngIsOpaqueInTheOutlineAndClearInTheHole) {
  const auto path =
      std::filesystem::temp_directory_path() / ("tarsel-status-icon-" + std::to_string(::getpid()) + ".png");
  ASSERT_TRUE(writeStatusIconPng(path, 100));
  Surface image(cairo_image_surface_create_from_png(path.c_str()));
  std::filesystem::remove(path);
  ASSERT_EQ(cairo_surface_status(image.get()), CAIRO_STATUS_SUCCESS);
  ASSERT_EQ(cairo_image_surface_get_width(image.get()), 100);
  ASSERT_EQ(cairo_image_surface_get_format(image.get()), CAIRO_FORMAT_ARGB32);

  const std::uint32_t opaqueBlack = 0xff000000u;
  struct Probe {
    int x, y;
    std::uint32_t expected;
  };
  const Probe probes[] = {
      {50, 20, opaqueBlack},  // below the tip, above the hole
      {50, 90, opaqueBlack},  // below the hole, above the base
      {35, 60, opaqueBlack},  // left of the hole
      {64, 60, opaqueBlack},  // right of the hole
      {50, 60, 0},            // the hole's middle
      {50, 45, 0},            // just inside the hole's top
      {50, 1, 0},             // above the tip
      {5, 5, 0},              // outside, top left
      {85, 90, 0},            // outside, right of the base
      {50, 98, 0},            // below the base
  };
  for (const auto& p : probes) {
    EXPECT_EQ(pixel(image.get(), p.x, p.y), p.expected) << p.x << "," << p.y;
  }
}

TEST(StatusIcon, NoImageForAnEmptySize) {
  EXPECT_FALSE(writeStatusIconPng(std::filesystem::temp_directory_path() / "never.png", 0));
}

}  // namespace
}  // namespace tarsel
