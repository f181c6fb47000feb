#pragma once
// The machine's network adapters and their addresses, in the order the system lists them.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace pellix::platform {

enum class AddressFamily : std::uint8_t { V4, V6 };

struct AdapterAddress {
  std::string adapter;  // the interface name
  AddressFamily family = AddressFamily::V4;
  std::array<std::uint8_t, 16> address{};  // an IPv4 address uses the first four bytes
  // The IPv4 broadcast address, when the system gives one for this address.
  std::optional<std::array<std::uint8_t, 4>> broadcast;

  std::string address_text() const;
};

// Every IPv4 and IPv6 address of every adapter; other address families are left out.
std::expected<std::vector<AdapterAddress>, std::error_code> adapter_addresses();

}  // namespace pellix::platform
