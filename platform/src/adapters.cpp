/*
 * Walks the list from getifaddrs once and copies each IPv4 or IPv6 entry into a value of its own,
 * so nothing returned points into the system's list. The address bytes stay in network order
 * throughout, which is the form address_text hands to inet_ntop. An adapter with several addresses
 * yields several entries.
 */
#include "adapters.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace pellix::platform {

std::string AdapterAddress::address_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  int af = family == AddressFamily::V4 ? AF_INET : AF_INET6;
  if (!inet_ntop(af, address.data(), buf, sizeof buf)) return {};
  return buf;
}

std::expected<std::vector<AdapterAddress>, std::error_code> adapter_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // Frees the list on every way out, including an exception from a growing vector or string.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, &freeifaddrs);

  std::vector<AdapterAddress> out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // ifa_addr may be null, and the family is read through it below.
    if (!ifa->ifa_addr) continue;
    AdapterAddress entry;
    entry.adapter = ifa->ifa_name ? ifa->ifa_name : "";
    if (ifa->ifa_addr->sa_family == AF_INET) {
      entry.family = AddressFamily::V4;
      const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      std::memcpy(entry.address.data(), &in->sin_addr, 4);
      // The flag is tested first because ifa_broadaddr shares its storage with the destination
      // address of a point-to-point link.
      if ((ifa->ifa_flags & IFF_BROADCAST) && ifa->ifa_broadaddr && ifa->ifa_broadaddr->sa_family == AF_INET) {
        const auto* b = reinterpret_cast<const sockaddr_in*>(ifa->ifa_broadaddr);
        std::array<std::uint8_t, 4> bytes{};
        std::memcpy(bytes.data(), &b->sin_addr, 4);
        entry.broadcast = bytes;
      }
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      entry.family = AddressFamily::V6;
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      std::memcpy(entry.address.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace pellix::platform
