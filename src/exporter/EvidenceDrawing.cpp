/*
 * Paints the bar and the map on Cairo image surfaces and turns each finished surface into planar
 * YUV through toYuv, the last step of both paths. paintBar keeps nothing between calls. MapPainter
 * fits the route into its square once, in the constructor; paint() then redraws the whole map for
 * each car place, sending route and car alike through place(), so both share one projection.
 */
#include "exporter/EvidenceDrawing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

#include <cairo.h>
#include <pango/pangocairo.h>

namespace q58::exporter {
namespace {

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using Context = std::unique_ptr<cairo_t, ContextFree>;

// Rounds before limiting, so that a result just outside the byte range saturates: 255.6 becomes
// 256 and then 255, where a bare cast would wrap to 0.
std::uint8_t clamp8(double value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

// Cairo's native-endian premultiplied ARGB, opaque here, to 4:2:0; chroma from the mean
// of each 2x2 block.
YuvTile toYuv(cairo_surface_t* surface) {
  // Cairo may still hold back drawing; the pixels may be read directly only after a flush.
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  // Rows can be padded, so they are found by the stride and not by width * 4.
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  YuvTile tile;
  tile.width = width;
  tile.height = height;
  tile.y.resize(static_cast<std::size_t>(width) * height);
  tile.u.resize(static_cast<std::size_t>(width / 2) * (height / 2));
  tile.v.resize(tile.u.size());
  auto rgb = [&](int x, int y) {
    const auto pixel = *reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride + x * 4);
    return std::array<double, 3>{static_cast<double>((pixel >> 16) & 0xff), static_cast<double>((pixel >> 8) & 0xff),
                                 static_cast<double>(pixel & 0xff)};
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto [r, g, b] = rgb(x, y);
      // Limited range: black gives 16, and white 16 + 0.859 * 255, which rounds to 235.
      tile.y[static_cast<std::size_t>(y) * width + x] = clamp8(16 + 0.257 * r + 0.504 * g + 0.098 * b);
    }
  }
  for (int y = 0; y < height / 2; ++y) {
    for (int x = 0; x < width / 2; ++x) {
      double r = 0, g = 0, b = 0;
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          const auto p = rgb(2 * x + dx, 2 * y + dy);
          r += p[0] / 4;
          g += p[1] / 4;
          b += p[2] / 4;
        }
      }
      const std::size_t at = static_cast<std::size_t>(y) * (width / 2) + x;
      // The weights of each chroma line add up to zero, so any grey gives exactly 128.
      tile.u[at] = clamp8(128 - 0.148 * r - 0.291 * g + 0.439 * b);
      tile.v[at] = clamp8(128 + 0.439 * r - 0.368 * g - 0.071 * b);
    }
  }
  return tile;
}

}  // namespace

YuvTile paintBar(const std::string& text, int width, int height) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  Context cr(cairo_create(surface.get()));
  cairo_set_source_rgb(cr.get(), 0.08, 0.08, 0.08);
  cairo_paint(cr.get());

  PangoLayout* layout = pango_cairo_create_layout(cr.get());
  PangoFontDescription* font = pango_font_description_from_string("Sans Bold");
  const double padding = height * 0.3;
  double size = height * 0.55;
  pango_layout_set_text(layout, text.c_str(), -1);
  int textWidth = 0, textHeight = 0;
  // Width grows nearly in step with font size, so one correction almost fits; rounding of glyph
  // sizes can leave it slightly wide, hence the new measurement. With 983 pixels of room and text
  // 1200 wide, a size of 15.4 becomes about 12.6.
  for (int attempt = 0; attempt < 3; ++attempt) {
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    // The layout keeps its own copy of the description, so a changed size must be set again before
    // measuring.
    pango_layout_set_font_description(layout, font);
    pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
    if (textWidth <= width - 2 * padding) break;
    size *= (width - 2 * padding) / textWidth;
  }
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  // Pango draws from the layout's top left corner, not the baseline, so half the spare height
  // centres the text.
  cairo_move_to(cr.get(), padding, (height - textHeight) / 2.0);
  pango_cairo_show_layout(cr.get(), layout);
  pango_font_description_free(font);
  g_object_unref(layout);
  return toYuv(surface.get());
}

MapPainter::MapPainter(std::vector<std::vector<std::pair<double, double>>> lines, int side)
    : lines_(std::move(lines)), side_(side) {
  // An equirectangular view around the route, wide enough for its largest extent.
  double minX = std::numeric_limits<double>::max(), maxX = -minX, minY = minX, maxY = -minX;
  for (const auto& line : lines_) {
    for (const auto& [lat, lon] : line) {
      // A degree of longitude shrinks with the cosine of the latitude: at 60 degrees, 0.02 counts
      // as 0.01. place() must use the same formula, or points would miss the bounds found here.
      const double x = lon * std::cos(lat * std::numbers::pi / 180.0);
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, lat);
      maxY = std::max(maxY, lat);
    }
  }
  // Without points the bounds stay inverted; the fields then keep their defaults.
  if (minX > maxX) return;
  // The lower limit avoids dividing by zero for a single point or a standing car, and keeps a tiny
  // route from being magnified without end.
  const double extent = std::max({maxX - minX, maxY - minY, 1e-4});
  const double inner = side_ * 0.84;
  scale_ = inner / extent;
  minX_ = minX;
  minY_ = minY;
  // Centres the route in both directions. For side 180 and extents of 0.02 by 0.01, the scale is
  // 151.2 / 0.02 = 7560 and the offsets are 14.4 and 52.2.
  offsetX_ = (side_ - (maxX - minX) * scale_) / 2;
  offsetY_ = (side_ - (maxY - minY) * scale_) / 2;
}

// Latitude grows northwards but picture rows grow downwards, so y is taken from the bottom edge.
std::pair<double, double> MapPainter::place(double latitude, double longitude) const {
  const double x = longitude * std::cos(latitude * std::numbers::pi / 180.0);
  return {offsetX_ + (x - minX_) * scale_, side_ - (offsetY_ + (latitude - minY_) * scale_)};
}

YuvTile MapPainter::paint(const std::optional<std::pair<double, double>>& car) const {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, side_, side_));
  Context cr(cairo_create(surface.get()));
  cairo_set_source_rgb(cr.get(), 0.93, 0.93, 0.9);
  cairo_paint(cr.get());
  cairo_set_source_rgb(cr.get(), 0.1, 0.3, 0.75);
  cairo_set_line_width(cr.get(), std::max(1.5, side_ / 80.0));
  cairo_set_line_join(cr.get(), CAIRO_LINE_JOIN_ROUND);
  for (const auto& line : lines_) {
    // Each line starts with a move, so no stroke bridges a break in the route.
    bool first = true;
    for (const auto& [lat, lon] : line) {
      const auto [x, y] = place(lat, lon);
      if (first) cairo_move_to(cr.get(), x, y);
      else cairo_line_to(cr.get(), x, y);
      first = false;
    }
    cairo_stroke(cr.get());
  }
  // Drawn after the route so that the dot lies on top of it.
  if (car) {
    const auto [x, y] = place(car->first, car->second);
    cairo_set_source_rgb(cr.get(), 0.85, 0.1, 0.1);
    cairo_arc(cr.get(), x, y, std::max(3.0, side_ / 25.0), 0, 2 * std::numbers::pi);
    cairo_fill(cr.get());
  }
  cairo_set_source_rgb(cr.get(), 0.3, 0.3, 0.3);
  cairo_set_line_width(cr.get(), 2);
  // A stroke lies half on each side of its path: at 1 with width 2 it fills exactly the two
  // outermost pixels.
  cairo_rectangle(cr.get(), 1, 1, side_ - 2, side_ - 2);
  cairo_stroke(cr.get());
  return toYuv(surface.get());
}

}  // namespace q58::exporter
