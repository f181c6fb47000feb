#pragma once
// Vaults made for the media tests and benchmarks: videos large enough for the library without
// taking room, and a generated tree of the size of a real household's.

#include <cstdint>
#include <filesystem>
#include <string>

namespace pellix::testing {

// Above the library's 50 MiB: a video of this size becomes a library candidate.
inline constexpr std::uint64_t library_video_bytes = 60ull << 20;

// Fills `root` with show folders in groups, each of one season: sparse files, every 40th a large
// video that becomes a library candidate, every 7th a subtitle, every 3rd a song, the rest notes.
// Titles differ from their first letters on, as those of a real vault do.
void generate_vault(const std::filesystem::path& root, int folders, int files_per_folder);

// `size` bytes (a multiple of 8) that no compressor shrinks, the same every time.
std::string random_bytes(std::size_t size);

}  // namespace pellix::testing
