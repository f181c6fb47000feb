// Writes the program's icon as PNG files for the desktop's icon theme:
// <folder>/<n>x<n>/apps/pellix-host.png for each size given after the folder.
#include <cairo.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "pellix/shell/icon.h"

int main(int argc, char** argv) {
  // Needs the folder and at least one size; exit code 2 marks wrong usage, 1 a failed write.
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <folder> <size>...\n", argv[0]);
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    int size = std::stoi(argv[i]);
    // A size of 48 gives <folder>/48x48/apps.
    auto folder = std::filesystem::path(argv[1]) / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
    std::filesystem::create_directories(folder);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    pellix::shell::paint_program_icon(cr, size);
    // Drops only the context's hold on the surface, which stays valid for writing until its own
    // destroy below.
    cairo_destroy(cr);
    auto file = folder / "pellix-host.png";
    cairo_status_t written = cairo_surface_write_to_png(surface, file.c_str());
    cairo_surface_destroy(surface);
    // The first failure ends the run; icons already written stay.
    if (written != CAIRO_STATUS_SUCCESS) {
      std::fprintf(stderr, "could not write %s: %s\n", file.c_str(), cairo_status_to_string(written));
      return 1;
    }
  }
  return 0;
}
