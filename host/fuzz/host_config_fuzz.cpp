// "host.json" read from arbitrary bytes, as the host reads it at start and writes it at every save.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pellix/host/core/config.h"
#include "pellix/json/utf8.h"
#include "round_trip.h"

using namespace pellix::host;

namespace {

// `progress_per_device` is read and never written, so it cannot come back.
bool same_config(const HostConfig& a, const HostConfig& b) {
  HostConfig left = a;
  HostConfig right = b;
  left.progress_per_device = right.progress_per_device = false;
  return left == right;
}

// The vault path's writer refuses what is not UTF-8.
bool writable(const HostConfig& config) {
  return !config.vault_path || pellix::json::is_utf8(config.vault_path->native());
}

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
