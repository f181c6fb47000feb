#pragma once
// BLAKE3 digests: upload verification, the vault key and the title catalog's keys.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <blake3.h>

namespace pellix::net {

using Blake3Digest = std::array<std::uint8_t, BLAKE3_OUT_LEN>;

class Blake3 {
public:
  Blake3() { blake3_hasher_init(&state_); }
  void update(std::span<const std::uint8_t> bytes) { blake3_hasher_update(&state_, bytes.data(), bytes.size()); }
  void update(std::string_view text) { blake3_hasher_update(&state_, text.data(), text.size()); }
  Blake3Digest finish() const;

private:
  blake3_hasher state_;
};

Blake3Digest blake3(std::string_view bytes);
// Lower-case hex of the whole 32-byte digest.
std::string blake3_hex(std::string_view bytes);

}  // namespace pellix::net
