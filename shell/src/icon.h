#pragma once
// The program's icon: its mark on a near-black rounded square, drawn at any size. The window, the
// tray and the icons installed for the desktop all come from this one drawing.

#include <cairo.h>

#include <cstdint>
#include <vector>

namespace pellix::shell {

// Paints the icon on `cr`, filling the square from (0, 0) to (size, size).
void paint_program_icon(cairo_t* cr, int size);

// size × size pixels, straight RGBA, rows from the top.
std::vector<std::uint8_t> draw_program_icon(int size);

}  // namespace pellix::shell
