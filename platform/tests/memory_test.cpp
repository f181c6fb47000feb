#include "pellix/platform/memory.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

using pellix::platform::ReservedBytes;

// How many pages of the range are backed by memory.
std::size_t resident_pages(const ReservedBytes& bytes) {
  auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> map((bytes.capacity() + page - 1) / page);
  if (::mincore(bytes.data(), bytes.capacity(), map.data()) != 0) return ~std::size_t{0};
  std::size_t n = 0;
  for (auto m : map) n += m & 1;
  return n;
}

TEST(ReservedBytes, OnlyWrittenPagesAreBackedAndReleaseGivesThemBack) {
  constexpr std::size_t capacity = 64u << 20;
  ReservedBytes bytes;
  ASSERT_TRUE(bytes.reserve(capacity).has_value());
  ASSERT_NE(bytes.data(), nullptr);
  EXPECT_EQ(resident_pages(bytes), 0u);

  std::memset(bytes.data() + 4096, 'x', 3 * 4096);
  auto* before = bytes.data();
  EXPECT_GE(resident_pages(bytes), 3u);
  EXPECT_LT(resident_pages(bytes), capacity / 4096 / 4);  // huge pages may back a little more
  // The same or a smaller reservation keeps the range and its bytes.
  ASSERT_TRUE(bytes.reserve(1024).has_value());
  EXPECT_EQ(bytes.data(), before);
  EXPECT_EQ(bytes.data()[4096], 'x');

  bytes.release();
  EXPECT_EQ(resident_pages(bytes), 0u);
  EXPECT_EQ(bytes.data(), before);
  EXPECT_EQ(bytes.data()[4096], 0);

  ReservedBytes moved = std::move(bytes);
  EXPECT_EQ(moved.data(), before);
  EXPECT_EQ(moved.capacity(), capacity);
  EXPECT_EQ(bytes.data(), nullptr);
  bytes.release();  // nothing reserved: nothing to do
}

}  // namespace
