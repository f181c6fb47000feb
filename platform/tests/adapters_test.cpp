/*
 * Checks the machine's real adapter list for its loopback entry, and the text form of addresses
 * filled in by hand.
 */
#include "pellix/platform/adapters.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using pellix::platform::AddressFamily;

// Every machine, a network namespace with only loopback included, lists 127.0.0.1.
TEST(Adapters, ListsLoopback) {
  auto list = pellix::platform::adapter_addresses();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  auto lo = std::find_if(list->begin(), list->end(), [](const auto& a) {
    return a.family == AddressFamily::V4 && a.address_text() == "127.0.0.1";
  });
  ASSERT_NE(lo, list->end());
  EXPECT_FALSE(lo->adapter.empty());
  EXPECT_FALSE(lo->broadcast.has_value());  // loopback is no broadcast interface
}

TEST(Adapters, AddressText) {
  pellix::platform::AdapterAddress v4;
  // The family is left unset, so this also needs V4 to be the default.
  v4.address = {192, 168, 1, 20};
  EXPECT_EQ(v4.address_text(), "192.168.1.20");
  pellix::platform::AdapterAddress v6;
  v6.family = AddressFamily::V6;
  // Only the last byte is set; the zeros before it must shorten to "::".
  v6.address[15] = 1;
  EXPECT_EQ(v6.address_text(), "::1");
}

}  // namespace
