// "host.json" read from arbitrary bytes, as the host reads it at start and writes it at every save.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pellix/host/core/config.h"
#include "round_trip.h"

using namespace pellix::host;

namespace {

bool utf8(std::string_view text) {
  // Strict UTF-8, as the vault path's writer asks it: no overlong forms, no surrogates.
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0 || text.size() - i <= static_cast<std::size_t>(extra)) return false;
    std::uint32_t code = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (code < least[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// `progress_per_device` is read and never written, so it cannot come back.
bool same_config(const HostConfig& a, const HostConfig& b) {
  HostConfig left = a;
  HostConfig right = b;
  left.progress_per_device = right.progress_per_device = false;
  return left == right;
}

bool writable(const HostConfig& config) { return !config.vault_path || utf8(config.vault_path->native()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::round_trip<HostConfig>(text, same_config, writable);
  // The file as the host reads and writes it.
  auto parsed = parse_host_config(text);
  if (parsed) {
    auto written = host_config_text(*parsed);
    if (written) fuzz::check(parse_host_config(*written).has_value());
  }
  return 0;
}
