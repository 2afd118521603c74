#include "status/status_icon.h"

#include <memory>
#include <span>

namespace tarsel {

namespace {

// In hundredths of the icon's width.
constexpr std::array<IconPoint, 9> kOutline{{
    {50, 4}, {74, 34}, {67, 58}, {80, 54}, {61, 96}, {39, 96}, {20, 54}, {33, 58}, {26, 34},
}};
constexpr std::array<IconPoint, 4> kHole{{{50, 42}, {59, 58}, {50, 82}, {41, 58}}};

template <std::size_t N>
std::array<IconPoint, N> scaled(const std::array<IconPoint, N>& points, double side) {
  const double u = side / 100.0;
  std::array<IconPoint, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = {points[i].x * u, points[i].y * u};
  return out;
}

void addPolygon(cairo_t* cr, std::span<const IconPoint> points) {
  cairo_move_to(cr, points.front().x, points.front().y);
  for (const auto& p : points.subspan(1)) cairo_line_to(cr, p.x, p.y);
  cairo_close_path(cr);
}

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const noexcept { cairo_surface_destroy(s); }
};
struct ContextFree {
  void operator()(cairo_t* c) const noexcept { cairo_destroy(c); }
};

}  // namespace

std::array<IconPoint, 9> iconOutline(double side) { return scaled(kOutline, side); }
std::array<IconPoint, 4> iconHole(double side) { return scaled(kHole, side); }

void drawStatusIcon(cairo_t* cr, double side) {
  const auto outline = iconOutline(side);
  const auto hole = iconHole(side);
  cairo_save(cr);
  cairo_new_path(cr);
  addPolygon(cr, outline);
  addPolygon(cr, hole);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  cairo_fill(cr);
  cairo_restore(cr);
}

bool writeStatusIconPng(const std::filesystem::path& path, int pixels) {
  if (pixels <= 0) return false;
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels, pixels));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return false;
  {
    std::unique_ptr<cairo_t, ContextFree> cr(cairo_create(surface.get()));
    drawStatusIcon(cr.get(), pixels);
  }
  cairo_surface_flush(surface.get());
  return cairo_surface_write_to_png(surface.get(), path.c_str()) == CAIRO_STATUS_SUCCESS;
}

}  // namespace tarsel
