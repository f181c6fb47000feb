/*
 * Draws the icon as vector shapes with Cairo and can turn the result into plain pixel bytes. The
 * painter works on whatever context it is given and restores that context's settings; the pixel
 * version runs it on a temporary image and converts each pixel from Cairo's layout.
 */
#include "pellix/shell/icon.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace pellix::shell {

namespace {

// One hexagon outline of the mark in its 24-unit space, flat top and bottom.
void hexagon(cairo_t* cr, double cx, double cy, double r) {
  // Corners lie 60 degrees apart from (cx + r, cy) on. This only adds to the path; the caller
  // strokes it.
  for (int k = 0; k < 6; ++k) {
    double a = k * std::numbers::pi / 3;
    double x = cx + r * std::cos(a);
    double y = cy + r * std::sin(a);
    if (k == 0) {
      cairo_move_to(cr, x, y);
    } else {
      cairo_line_to(cr, x, y);
    }
  }
  cairo_close_path(cr);
}

}  // namespace

void paint_program_icon(cairo_t* cr, int size) {
  // Drawn for 32 pixels; other sizes scale the same figures.
  const double unit = size / 32.0;
  cairo_save(cr);
  // The rounded square, #0F0F11.
  const double radius = 7 * unit;
  cairo_new_sub_path(cr);
  // Each arc is joined to the one before by a straight line, which makes the sides of the square.
  cairo_arc(cr, size - radius, radius, radius, -std::numbers::pi / 2, 0);
  cairo_arc(cr, size - radius, size - radius, radius, 0, std::numbers::pi / 2);
  cairo_arc(cr, radius, size - radius, radius, std::numbers::pi / 2, std::numbers::pi);
  cairo_arc(cr, radius, radius, radius, std::numbers::pi, 3 * std::numbers::pi / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0x0f / 255.0, 0x0f / 255.0, 0x11 / 255.0);
  cairo_fill(cr);
  // The mark, 24 units drawn on 26 of the 32 pixels, in the middle.
  const double scale = 26.0 / 24.0 * unit;
  // At size 64 the unit is 2 and the mark 52 pixels wide, so it starts at 6.
  cairo_translate(cr, (size - 24 * scale) / 2, (size - 24 * scale) / 2);
  cairo_scale(cr, scale, scale);
  cairo_set_line_width(cr, 1.4);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  const double r = 4.3;
  const double dx = 1.5 * r;
  // Half a hexagon's height, so the upper one's bottom edge and the lower two's top edges all lie
  // at y = 12.
  const double dy = r * std::sqrt(3.0) / 2;
  hexagon(cr, 12, 12 - dy, r);
  cairo_set_source_rgba(cr, 0xf4 / 255.0, 0xf4 / 255.0, 0xf5 / 255.0, 0.95);
  cairo_stroke(cr);
  hexagon(cr, 12 - dx, 12 + dy, r);
  hexagon(cr, 12 + dx, 12 + dy, r);
  cairo_set_source_rgba(cr, 0xb6 / 255.0, 0xb6 / 255.0, 0xbc / 255.0, 0.55);
  cairo_stroke(cr);
  cairo_restore(cr);
}

std::vector<std::uint8_t> draw_program_icon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  paint_program_icon(cr, size);
  cairo_destroy(cr);
  // Cairo may hold back drawing until a flush, so this comes before the pixels are read directly.
  cairo_surface_flush(surface);

  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  // Rows may be padded, so they are stepped by the stride and not by size * 4.
  int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Cairo keeps premultiplied native-endian ARGB; the icon wants straight RGBA.
      std::uint32_t px;
      std::memcpy(&px, data + y * stride + x * 4, 4);
      std::uint8_t a = px >> 24;
      auto channel = [&](int shift) -> std::uint8_t {
        std::uint32_t c = (px >> shift) & 0xff;
        // Undoes the premultiplying, rounded to nearest: 64 stored at alpha 128 gives (16320 + 64)
        // / 128 = 128. Alpha 0 would divide by zero and gives 0.
        return a ? static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a)) : 0;
      };
      std::uint8_t* out = &rgba[(static_cast<std::size_t>(y) * size + x) * 4];
      out[0] = channel(16);
      out[1] = channel(8);
      out[2] = channel(0);
      out[3] = a;
    }
  }
  cairo_surface_destroy(surface);
  return rgba;
}

}  // namespace pellix::shell
