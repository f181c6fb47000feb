/*
 * Pins down the texts, kinds and causes of the network errors and the form in which they are sent
 * to devices. The tables go through the alternatives of ProtoError and NetError in the order of
 * their kinds, so a row's index doubles as its expected kind. The remaining tests follow an I/O
 * error through the types that wrap it and check the name and JSON forms of WireError, including
 * text that is not valid UTF-8.
 */
#include "pellix/net/errors.h"

#include <gtest/gtest.h>

namespace {

using namespace pellix::net;

TEST(Errors, ProtoErrorTexts) {
  // Rows must stay in kind order, from Io at 0 to Malformed at 9; a new alternative needs its row
  // at the matching place.
  const std::pair<ProtoError, const char*> cases[] = {
      {ProtoError::Io{early_eof_error()}, "io: early eof"},
      {ProtoError::BadMagic{{80, 76, 76, 88}, {1, 2, 3, 255}}, "bad magic: expected [80, 76, 76, 88], got [1, 2, 3, 255]"},
      {ProtoError::UnsupportedVersion{7}, "unsupported protocol version 7 (this build speaks 1)"},
      {ProtoError::UnknownCodec{9}, "unknown codec id 9"},
      {ProtoError::UnknownEntryKind{4}, "unknown entry kind 4"},
      {ProtoError::InvalidPath{}, "path is not valid utf-8"},
      {ProtoError::UnsafePath{"../x: contains '..'"}, "path escapes the share root: ../x: contains '..'"},
      {ProtoError::FrameTooLarge{67108865, 67108864}, "frame declares 67108865 bytes, which exceeds the 67108864 byte limit"},
      {ProtoError::UnknownOp{99}, "unknown opcode 99"},
      {ProtoError::Malformed{"upload id is 15 bytes, expected 16"}, "malformed message: upload id is 15 bytes, expected 16"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind()), i);
    EXPECT_EQ(display_proto_error(cases[i].first), cases[i].second);
  }
}

TEST(Errors, NetErrorTexts) {
  // The expected texts are built from message(), since the wording for a system error differs
  // between platforms.
  auto refused = std::make_error_code(std::errc::connection_refused);
  const std::pair<NetError, std::string> cases[] = {
      {NetError::Io{IoError(refused)}, "io: " + refused.message()},
      {NetError::Remote{WireError{ErrorCode::PairingRefused, "no"}}, "PairingRefused: no"},
      {NetError::Protocol{"bad"}, "protocol: bad"},
      {NetError::Tls{IoError(refused)}, "tls: " + refused.message()},
      {NetError::Crypto{"host id is empty"}, "crypto: host id is empty"},
      // A wrapped protocol fault shows its own text with no prefix.
      {ProtoError{ProtoError::UnsafePath{"/x: absolute"}}, "path escapes the share root: /x: absolute"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind()), i);
    EXPECT_EQ(cases[i].first.text(), cases[i].second);
    // Formatting through fmt has to give the same text as text().
    EXPECT_EQ(fmt::format("{}", cases[i].first), cases[i].second);
  }
}

TEST(Errors, CauseChain) {
  auto reset = IoError(std::make_error_code(std::errc::connection_reset));
  NetError io = NetError::Io{reset};
  NetError tls = NetError::Tls{reset};
  // Here the I/O error sits two levels deep, inside a ProtoError inside a NetError, and cause()
  // must still reach it.
  NetError proto_io = ProtoError{ProtoError::Io{reset}};
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(io.cause(), nullptr);
  EXPECT_EQ(io.cause()->code, reset.code);
  ASSERT_NE(tls.cause(), nullptr);
  ASSERT_NE(proto_io.cause(), nullptr);
  EXPECT_EQ(proto_io.cause()->code, reset.code);
  // Errors that hold no I/O error have no cause, whether they are wrapped protocol faults or
  // alternatives of NetError itself.
  EXPECT_EQ(NetError(ProtoError::Malformed{"x"}).cause(), nullptr);
  EXPECT_EQ(NetError(NetError::Crypto{"x"}).cause(), nullptr);
  EXPECT_EQ(NetError(NetError::Remote{}).cause(), nullptr);
}

TEST(Errors, WireErrorDisplay) {
  EXPECT_EQ(display_wire_error({ErrorCode::Denied, "read-only device"}), "Denied: read-only device");
  // One code has two spellings: SignedOut in displayed text, signed_out in the JSON.
  EXPECT_EQ(error_code_name(ErrorCode::SignedOut), "SignedOut");
  EXPECT_EQ(error_code_wire_name(ErrorCode::SignedOut), "signed_out");
}

// Devices are sent one U+FFFD for each byte of a name that is not UTF-8, a cut-off character too.
TEST(Errors, WireErrorJsonReplacesEachBadByte) {
  // E2 82 starts a three-byte character that is never finished, so its two bytes give two
  // replacements, and the lone FF gives a third; each replacement is the three bytes EF BF BD. The
  // space after \x82 also ends the escape, which would otherwise take in the b as a hex digit.
  EXPECT_EQ(wire_error_json({ErrorCode::NotFound, "a\xE2\x82 b\xFF"}),
            "{\"code\":\"not_found\",\"message\":\"a\xEF\xBF\xBD\xEF\xBF\xBD b\xEF\xBF\xBD\"}");
  // C3 A9 is a complete two-byte character and passes through unchanged, neither replaced nor
  // escaped.
  EXPECT_EQ(wire_error_json({ErrorCode::NotFound, "caf\xC3\xA9"}), "{\"code\":\"not_found\",\"message\":\"caf\xC3\xA9\"}");
}

}  // namespace
