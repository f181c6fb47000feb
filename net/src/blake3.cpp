/*
 * Hashes bytes with the BLAKE3 library, either piece by piece through a Blake3 object or in one
 * call that returns the digest raw or as hex.
 */
#include "blake3.h"

namespace pellix::net {

// Finalizing leaves the state unchanged, so more input may follow.
Blake3Digest Blake3::finish() const {
  Blake3Digest out{};
  blake3_hasher_finalize(&state_, out.data(), out.size());
  return out;
}

Blake3Digest blake3(std::string_view bytes) {
  Blake3 h;
  h.update(bytes);
  return h.finish();
}

std::string blake3_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  auto d = blake3(bytes);
  std::string out;
  out.reserve(d.size() * 2);
  for (auto b : d) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace pellix::net
