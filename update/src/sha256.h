/*
 * Hashes bytes fed in pieces: update takes them in order, finish then gives the 32-byte digest,
 * and a failure in OpenSSL aborts.
 */
#pragma once
// SHA-256 over pieces, through OpenSSL.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace pellix::update {

class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  std::array<std::uint8_t, 32> finish();

private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pellix::update
