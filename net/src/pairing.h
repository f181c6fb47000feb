#pragma once
// The PIN proof of pairing: the device shows it knows the PIN by a keyed hash over two nonces,
// salted with the host id, so the PIN never crosses the network.
//
//   key   = PBKDF2-HMAC-SHA256(password = the six PIN digits, salt = host id bytes, pin_proof_iterations, 32)
//   proof = hex(HMAC-SHA256(key, client nonce bytes || server nonce bytes))

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "errors.h"
#include "protocol.h"

namespace pellix::net {

// Shared with every device that pairs: changing it breaks pairing.
inline constexpr int pin_proof_iterations = 600000;
inline constexpr std::size_t nonce_bytes = 32;
inline constexpr std::size_t pin_digits = 6;

// From the operating system's generator; n = 0 never asks it.
std::expected<Bytes, NetError> random_bytes(std::size_t n);

std::expected<std::string, NetError> new_pin();
// The draws come from `draw4` (four bytes each); draws over 4,293,999,999 are discarded so every
// PIN is equally likely.
std::expected<std::string, NetError> new_pin_from(
    const std::function<std::expected<std::array<std::uint8_t, 4>, NetError>()>& draw4);

// 32 random bytes as 64 lower-case hex digits.
std::expected<std::string, NetError> new_nonce();

// `iterations` is the shared count but in tests, whose devices are their own.
std::expected<std::string, NetError> pin_proof(std::string_view pin, std::string_view host_id,
                                               std::string_view client_nonce, std::string_view server_nonce,
                                               int iterations = pin_proof_iterations);
// Every failure answers false; the comparison takes the same time wherever the texts differ.
bool verify_pin_proof(std::string_view pin, std::string_view host_id, std::string_view client_nonce,
                      std::string_view server_nonce, std::string_view proof, int iterations = pin_proof_iterations);

}  // namespace pellix::net
