/*
 * Names the per-vault store files and reads the time for revisions; vault_store_path joins the
 * stem with the hash from vault_key.
 */
#include "pellix/host/core/stores.h"

#include <chrono>

#include <fmt/format.h>

#include "pellix/net/blake3.h"

namespace pellix::host {

std::uint64_t unix_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

std::string vault_key(const std::filesystem::path& vault_path) {
  // The text is hashed as spelt, so "/media/a" and "/media/a/" name different stores.
  return net::blake3_hex(vault_path.native()).substr(0, 16);
}

std::filesystem::path vault_store_path(const std::filesystem::path& folder, std::string_view stem,
                                       const std::filesystem::path& vault_path) {
  return folder / fmt::format("{}-{}.json", stem, vault_key(vault_path));
}

}  // namespace pellix::host
