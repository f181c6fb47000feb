/*
 * Checks the BLAKE3 wrapper against the installed b3sum command, against a fixed digest for empty
 * input, and its incremental form against the one-shot one.
 */
#include "pellix/net/blake3.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

// The digest b3sum prints for the same bytes, so the compiled assembly paths are checked
// against an independent build.
std::string b3sum_of(const std::string& bytes) {
  auto path = std::filesystem::temp_directory_path() / ("pellix-b3-" + std::to_string(::getpid()));
  { std::ofstream(path, std::ios::binary) << bytes; }
  std::string cmd = "b3sum --no-names '" + path.string() + "'";
  std::string out;
  // With no b3sum to run, nothing is read and the result is empty, so the comparison fails instead
  // of passing unnoticed.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  std::filesystem::remove(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(Blake3, MatchesB3sum) {
  // Sizes around the chunk (1024) and the SIMD batch boundaries.
  for (std::size_t size : {0u, 1u, 63u, 64u, 1023u, 1024u, 1025u, 8192u, 65537u, 1u << 20}) {
    std::string bytes(size, '\0');
    // The period of 251 does not divide 1024, so chunks differ: the second one starts with 1024 %
    // 251 = 20, not 0.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    EXPECT_EQ(pellix::net::blake3_hex(bytes), b3sum_of(bytes)) << "size " << size;
  }
}

TEST(Blake3, KnownEmptyDigest) {
  EXPECT_EQ(pellix::net::blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Blake3, IncrementalEqualsOneShot) {
  std::string bytes(100000, 'x');
  pellix::net::Blake3 h;
  // Pieces of 777 bytes straddle the 1024-byte chunks; substr shortens the last one to 100000 -
  // 128 * 777 = 544 bytes.
  for (std::size_t i = 0; i < bytes.size(); i += 777) h.update(std::string_view(bytes).substr(i, 777));
  EXPECT_EQ(h.finish(), pellix::net::blake3(bytes));
}

}  // namespace
