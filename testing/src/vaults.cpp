/*
 * Makes test data that depends only on the arguments, so tests can work out beforehand what they
 * should find. Files get their length by resizing, without their content being written.
 */
#include "pellix/testing/vaults.h"

#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace pellix::testing {

namespace fs = std::filesystem;

namespace {

void make_file(const fs::path& path, std::uintmax_t size) {
  { std::ofstream out(path, std::ios::binary); }
  if (size) fs::resize_file(path, size);
}

}  // namespace

void generate_vault(const fs::path& root, int folders, int files_per_folder) {
  for (int f = 0; f < folders; ++f) {
    // Folder 27, for example, becomes "Group 000/B0027 Show (1977)/Season 3".
    std::string title = fmt::format("{}{:04} Show", char('A' + f % 26), f);
    fs::path folder = root / fmt::format("Group {:03}", f / 50) / fmt::format("{} ({})", title, 1950 + f % 70) /
                      fmt::format("Season {}", 1 + f % 5);
    fs::create_directories(folder);
    for (int i = 0; i < files_per_folder; ++i) {
      // Numbers files across all folders, so the mix does not restart in each. The first matching
      // rule wins: 280 is a video although 7 divides it, and 21 a subtitle although 3 does.
      int n = f * files_per_folder + i;
      if (n % 40 == 0)
        make_file(folder / fmt::format("{}.S{:02}E{:02}.1080p.mkv", title, 1 + f % 5, i + 1), library_video_bytes);
      else if (n % 7 == 0)
        make_file(folder / fmt::format("{}.S{:02}E{:02}.en.srt", title, 1 + f % 5, i + 1), 0);
      else if (n % 3 == 0)
        make_file(folder / fmt::format("track {:02}.mp3", i), 4096);
      else
        make_file(folder / fmt::format("notes-{:02}.txt", i), 100);
    }
  }
}

std::string random_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The start value must not be zero: the shifts and xors below would then give nothing but zeros.
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(bytes.data() + i, &x, 8);
  }
  return bytes;
}

}  // namespace pellix::testing
