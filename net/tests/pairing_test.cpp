/*
 * Checks the proof that ties a PIN to a host id and two nonces, the drawing of PINs, and the
 * random helpers. The expected proof is computed a second time through the openssl command-line
 * tool, and then one input at a time is changed to see whether the result follows. PIN drawing is
 * fed from a scripted source, which makes both the result and the number of draws predictable.
 */
#include "pellix/net/pairing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "test_support.h"

namespace {

using namespace pellix::net;

const std::string test_host_id = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// Nonces must be 32 bytes, hence 64 hex digits. The two differ so that exchanging them changes the
// proof.
const std::string client_nonce(64, 'a');
const std::string server_nonce = std::string(62, '0') + "01";

// The tool prints hex with separators, line ends and capitals; "0A:FF" and a newline become
// "0aff", the form pin_proof returns.
std::string strip(std::string s) {
  std::string out;
  for (char c : s) {
    if (std::isxdigit(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

// The same proof from the openssl command-line tool: PBKDF2, then HMAC over the two nonces.
std::string openssl_proof(const std::string& pin, const std::string& host_id, const std::string& client,
                          const std::string& server, int iterations) {
  // The PIN's text is the password and the decoded host id the salt. The 32-byte result is the
  // HMAC key below.
  auto key = strip(test::shell(fmt::format(
      "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:{} -kdfopt hexsalt:{} -kdfopt iter:{} PBKDF2", pin,
      host_id, iterations)));
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's file.
  auto message = std::filesystem::temp_directory_path() / fmt::format("pellix-proof-{}", ::getpid());
  {
    // The inner scope closes the file, so its bytes are on disk before openssl opens it.
    std::ofstream out(message, std::ios::binary);
    // The HMAC covers the 64 decoded bytes, client nonce first, and not their hex text.
    auto bytes = hex_decode(client + server).value();
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  auto tag = strip(test::shell(fmt::format("openssl mac -digest SHA256 -macopt hexkey:{} -in '{}' HMAC", key, message.string())));
  std::filesystem::remove(message);
  return tag;
}

TEST(PinProof, MatchesAnIndependentComputation) {
  // At the shared count, as devices compute it.
  auto shared = pin_proof("042137", test_host_id, client_nonce, server_nonce);
  ASSERT_TRUE(shared.has_value()) << shared.error().text();
  EXPECT_EQ(shared->size(), 64u);
  EXPECT_EQ(*shared, openssl_proof("042137", test_host_id, client_nonce, server_nonce, pin_proof_iterations));
  EXPECT_TRUE(verify_pin_proof("042137", test_host_id, client_nonce, server_nonce, *shared));

  // What else the proof depends on, at the few rounds tests use, which cost no seconds each.
  constexpr int few = 1000;
  auto proof = pin_proof("042137", test_host_id, client_nonce, server_nonce, few);
  ASSERT_TRUE(proof.has_value()) << proof.error().text();
  EXPECT_EQ(*proof, openssl_proof("042137", test_host_id, client_nonce, server_nonce, few));
  // The iteration count enters the result, so both sides must use the same one.
  EXPECT_NE(*proof, *shared);
  EXPECT_TRUE(verify_pin_proof("042137", test_host_id, client_nonce, server_nonce, *proof, few));

  // The host id's case does not matter: its bytes are the salt.
  std::string upper = test_host_id;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_EQ(pin_proof("042137", upper, client_nonce, server_nonce, few).value(), *proof);

  // Swapping the nonces gives another proof.
  EXPECT_NE(pin_proof("042137", test_host_id, server_nonce, client_nonce, few).value(), *proof);

  // Only the exact text is accepted.
  std::string shouted = *proof;
  std::transform(shouted.begin(), shouted.end(), shouted.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  // The upper-case form stands for the same bytes and is still refused: the proof is compared as
  // text and not decoded first.
  for (const auto& wrong : {shouted, *proof + " ", *proof + "\n"}) {
    EXPECT_FALSE(verify_pin_proof("042137", test_host_id, client_nonce, server_nonce, wrong, few)) << wrong;
  }
  EXPECT_FALSE(verify_pin_proof("042138", test_host_id, client_nonce, server_nonce, *proof, few));
}

TEST(PinProof, InputChecksInOrder) {
  // 62 digits are valid hex for 31 bytes, which gets past the hex check and fails on length.
  const std::string nonce31(62, 'b');
  struct Case {
    std::string pin, host_id, client, server, want;
  };
  // The third PIN is six full-width digits of three bytes each: they look like digits but are not
  // ASCII, and the message repeats them unchanged. The fourth has the right length but holds a
  // quote, a backslash and a newline, which the message shows escaped.
  const Case cases[] = {
      {"12345", test_host_id, client_nonce, server_nonce, R"(crypto: a PIN is 6 digits; got "12345")"},
      {"12a456", test_host_id, client_nonce, server_nonce, R"(crypto: a PIN is 6 digits; got "12a456")"},
      {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96", test_host_id, client_nonce, server_nonce,
       "crypto: a PIN is 6 digits; got \"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96\""},
      {"1\"\\\n45", test_host_id, client_nonce, server_nonce, R"(crypto: a PIN is 6 digits; got "1\"\\\n45")"},
      {"123456", "abc", client_nonce, server_nonce, "crypto: host id is not hex"},
      {"123456", "zz", client_nonce, server_nonce, "crypto: host id is not hex"},
      {"123456", "", client_nonce, server_nonce, "crypto: host id is empty"},
      {"123456", test_host_id, "xy", server_nonce, "crypto: client nonce is not hex"},
      {"123456", test_host_id, client_nonce, "x", "crypto: server nonce is not hex"},
      {"123456", test_host_id, nonce31, server_nonce, "crypto: nonces must be 32 bytes"},
      {"123456", test_host_id, client_nonce, nonce31, "crypto: nonces must be 32 bytes"},
  };
  for (const auto& c : cases) {
    auto got = pin_proof(c.pin, c.host_id, c.client, c.server);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
    // For input that pin_proof refuses, verification answers false and reports no error.
    EXPECT_FALSE(verify_pin_proof(c.pin, c.host_id, c.client, c.server, std::string(64, '0')));
  }
}

// Draws from a fixed list, so the rejection of the top values can be seen.
struct Draws {
  std::deque<std::uint32_t> values;
  int taken = 0;
  // Hands out the next value as four bytes, lowest first. The list must hold at least as many
  // values as will be drawn.
  std::expected<std::array<std::uint8_t, 4>, NetError> operator()() {
    ++taken;
    auto v = values.front();
    values.pop_front();
    return std::array<std::uint8_t, 4>{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                                       std::uint8_t(v >> 24)};
  }
};

TEST(Pin, UniformDraws) {
  struct Case {
    std::deque<std::uint32_t> values;
    std::string pin;
    int taken;
  };
  // 4,294,000,000 is the largest multiple of 1,000,000 that fits in 32 bits. Draws from there
  // upwards are thrown away, since keeping them would make low PINs more likely. Thus
  // 4,293,999,999 gives 999999 at once, while 4,294,000,000 is skipped and 17 gives "000017" on
  // the second draw.
  const Case cases[] = {
      {{4'293'999'999u}, "999999", 1},
      {{4'294'000'000u, 17}, "000017", 2},
      {{0xFFFFFFFFu, 4'294'000'001u, 123'456}, "123456", 3},
      {{99'999}, "099999", 1},
      {{0}, "000000", 1},
  };
  for (const auto& c : cases) {
    Draws draws{c.values};
    // Passed by reference so that `taken` counts on this object and not on a copy.
    auto pin = new_pin_from(std::ref(draws));
    ASSERT_TRUE(pin.has_value());
    EXPECT_EQ(*pin, c.pin);
    EXPECT_EQ(draws.taken, c.taken);
  }

  // A failing source ends the drawing with its own error.
  auto failing = new_pin_from([]() -> std::expected<std::array<std::uint8_t, 4>, NetError> {
    return std::unexpected<NetError>(NetError::Crypto{"the system random number generator failed"});
  });
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().text(), "crypto: the system random number generator failed");

  // Real random PINs cannot be predicted, so only their shape is checked.
  for (int i = 0; i < 50; ++i) {
    auto pin = new_pin().value();
    ASSERT_EQ(pin.size(), 6u);
    EXPECT_TRUE(std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; })) << pin;
  }
}

TEST(Random, BytesAndNonces) {
  // Asking for zero bytes succeeds with an empty result.
  EXPECT_TRUE(random_bytes(0).value().empty());
  EXPECT_EQ(random_bytes(33).value().size(), 33u);
  auto a = new_nonce().value();
  auto b = new_nonce().value();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
