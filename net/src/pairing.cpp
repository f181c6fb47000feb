/*
 * Draws PINs and nonces from OpenSSL's random generator and computes the proof that ties a PIN to
 * a host id and two nonces. pin_proof checks and decodes its text inputs before the costly key
 * derivation, then signs the joined nonces with the derived key. verify_pin_proof computes the
 * same proof again and compares the two texts, so both sides must use the same iteration count and
 * nonce order.
 */
#include "pairing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "text.h"

namespace pellix::net {

namespace {

// Four bytes give 4,294,967,296 values. Keeping the 967,296 left over would make the PINs 000000
// to 967295 slightly likelier than the rest.
constexpr std::uint32_t largest_accepted_draw = 4'293'999'999;  // 4,294,000,000 values: a multiple of 10^6

std::unexpected<NetError> crypto_error(std::string text) { return std::unexpected<NetError>(NetError::Crypto{std::move(text)}); }

bool is_pin(std::string_view pin) {
  if (pin.size() != pin_digits) return false;
  for (char c : pin) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::expected<Bytes, NetError> random_bytes(std::size_t n) {
  Bytes out(n);
  if (n == 0) return out;
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return crypto_error("the system random number generator failed");
  return out;
}

std::expected<std::string, NetError> new_pin() {
  return new_pin_from([]() -> std::expected<std::array<std::uint8_t, 4>, NetError> {
    auto bytes = random_bytes(4);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return std::array<std::uint8_t, 4>{(*bytes)[0], (*bytes)[1], (*bytes)[2], (*bytes)[3]};
  });
}

std::expected<std::string, NetError> new_pin_from(
    const std::function<std::expected<std::array<std::uint8_t, 4>, NetError>()>& draw4) {
  // About one draw in 4,440 is thrown away, so a second round is rare; a failed draw ends the loop
  // with its error.
  for (;;) {
    auto draw = draw4();
    if (!draw) return std::unexpected(std::move(draw.error()));
    auto& b = *draw;
    std::uint32_t value = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                          std::uint32_t(b[3]) << 24;
    if (value > largest_accepted_draw) continue;
    // Zero padding keeps six digits: a draw of 3,000,042 becomes "000042".
    return fmt::format("{:06}", value % 1'000'000);
  }
}

std::expected<std::string, NetError> new_nonce() {
  auto bytes = random_bytes(nonce_bytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return hex_encode(*bytes);
}

std::expected<std::string, NetError> pin_proof(std::string_view pin, std::string_view host_id,
                                               std::string_view client_nonce, std::string_view server_nonce,
                                               int iterations) {
  if (!is_pin(pin)) return crypto_error(fmt::format("a PIN is {} digits; got {}", pin_digits, debug_quoted(pin)));
  // The salt is the decoded bytes, so the letter case of the host id's hex does not change the
  // proof.
  auto salt = hex_decode(host_id);
  if (!salt) return crypto_error("host id is not hex");
  if (salt->empty()) return crypto_error("host id is empty");
  auto client = hex_decode(client_nonce);
  if (!client) return crypto_error("client nonce is not hex");
  auto server = hex_decode(server_nonce);
  if (!server) return crypto_error("server nonce is not hex");
  // The copies below rely on this check, since message has room for exactly two nonces.
  if (client->size() != nonce_bytes || server->size() != nonce_bytes) {
    return crypto_error(fmt::format("nonces must be {} bytes", nonce_bytes));
  }

  unsigned char key[32];
  if (PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt->data(), static_cast<int>(salt->size()),
                        iterations, EVP_sha256(), sizeof key, key) != 1) {
    return crypto_error("deriving the proof key failed");
  }
  std::array<std::uint8_t, 2 * nonce_bytes> message{};
  std::copy(client->begin(), client->end(), message.begin());
  std::copy(server->begin(), server->end(), message.begin() + nonce_bytes);
  unsigned char tag[EVP_MAX_MD_SIZE];
  unsigned int tag_len = 0;
  bool ok = HMAC(EVP_sha256(), key, sizeof key, message.data(), message.size(), tag, &tag_len) != nullptr;
  // Wiped before the result is looked at, so the key does not stay on the stack when HMAC fails
  // either.
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return crypto_error("computing the proof failed");
  return hex_encode(ByteView(tag, tag_len));
}

bool verify_pin_proof(std::string_view pin, std::string_view host_id, std::string_view client_nonce,
                      std::string_view server_nonce, std::string_view proof, int iterations) {
  auto expected = pin_proof(pin, host_id, client_nonce, server_nonce, iterations);
  if (!expected) return false;
  // The texts are compared as they stand, and hex_encode writes lower case, so a proof in
  // upper-case hex does not match.
  return constant_time_eq(*expected, proof);
}

}  // namespace pellix::net
