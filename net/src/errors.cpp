/*
 * Turns the error values of the network link into text for people and JSON for devices. ProtoError
 * and NetError each hold a variant; text() visits it with one lambda per alternative, and cause()
 * digs out the underlying I/O error where there is one. NetError hands a nested ProtoError on to
 * that type's own methods, so the wording of protocol faults is kept in one place.
 */
#include "errors.h"

#include <asio/error.hpp>

#include "pellix/json/utf8.h"

namespace pellix::net {

namespace {

// Indexed by the numeric value of ErrorCode, so the order must match its declaration. The last
// entry also serves as the fallback for values out of range.
constexpr std::array<std::string_view, 12> display_names = {
    "NotFound", "Denied", "Exists",      "NotEmpty",    "Unauthenticated", "BadRequest",
    "PairingRefused", "Io", "Unsupported", "Unavailable", "SignedOut",       "Unknown",
};

// fmt prints uint8_t as a decimal number, so the bytes of "PLLX" appear as [80, 76, 76, 88].
std::string four_bytes(const std::array<std::uint8_t, 4>& b) {
  return fmt::format("[{}, {}, {}, {}]", b[0], b[1], b[2], b[3]);
}

// Inherits the call operators of all the lambdas given to it, so std::visit picks one by type. An
// alternative that no lambda accepts is a compile error, which catches a newly added fault without
// a text.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

IoError early_eof_error() { return IoError::with_text("early eof", asio::error::eof); }

// Looks at the code alone, so an end of stream reported by asio itself counts as well as one from
// early_eof_error.
bool is_early_eof(const IoError& error) { return error.code == asio::error::eof; }

IoError write_zero_error() {
  return IoError::with_text("failed to write whole buffer", std::make_error_code(std::errc::io_error));
}

std::string_view error_code_wire_name(ErrorCode code) {
  // Searches the table that the JSON form uses, so both give the same name for a code.
  for (const auto& entry : json::EnumTexts<ErrorCode>::texts) {
    if (entry.value == code) return entry.text;
  }
  return "unknown";
}

std::string_view error_code_name(ErrorCode code) {
  auto i = static_cast<std::size_t>(code);
  // SignedOut has the value 10 and picks the eleventh name; a value such as 200 gives "Unknown"
  // instead of reading past the array.
  return i < display_names.size() ? display_names[i] : display_names.back();
}

std::string display_wire_error(const WireError& error) {
  return fmt::format("{}: {}", error_code_name(error.code), error.message);
}

// A repaired message goes into a temporary WireError with the same code, so the caller's error
// stays as it was.
std::optional<std::string> wire_error_json(const WireError& error) {
  // A message can quote a file name that is not valid UTF-8; the device still gets valid JSON, with one
  // U+FFFD for each bad byte.
  if (!json::is_utf8(error.message))
    return json::write(WireError{error.code, json::lossy_utf8(error.message, json::Replace::EachByte)});
  return json::write(error);
}

const IoError* ProtoError::cause() const {
  // The pointer leads into this object and is valid only while the error lives and keeps its
  // value.
  if (auto* io = get<Io>()) return &io->error;
  return nullptr;
}

std::string ProtoError::text() const {
  return std::visit(
      Overload{
          [](const Io& e) { return fmt::format("io: {}", e.error.message()); },
          [](const BadMagic& e) {
            return fmt::format("bad magic: expected {}, got {}", four_bytes(e.expected), four_bytes(e.got));
          },
          [](const UnsupportedVersion& e) {
            return fmt::format("unsupported protocol version {} (this build speaks 1)", e.version);
          },
          [](const UnknownCodec& e) { return fmt::format("unknown codec id {}", e.id); },
          [](const UnknownEntryKind& e) { return fmt::format("unknown entry kind {}", e.kind); },
          [](const InvalidPath&) { return std::string("path is not valid utf-8"); },
          [](const UnsafePath& e) { return fmt::format("path escapes the share root: {}", e.text); },
          [](const FrameTooLarge& e) {
            return fmt::format("frame declares {} bytes, which exceeds the {} byte limit", e.declared, e.limit);
          },
          [](const UnknownOp& e) { return fmt::format("unknown opcode {}", e.opcode); },
          [](const Malformed& e) { return fmt::format("malformed message: {}", e.text); },
      },
      value);
}

std::string display_proto_error(const ProtoError& error) { return error.text(); }

const IoError* NetError::cause() const {
  if (auto* io = get<Io>()) return &io->error;
  if (auto* tls = get<Tls>()) return &tls->error;
  // An inner fault other than Io gives null here too.
  if (auto* proto = get<Proto>()) return proto->error.cause();
  return nullptr;
}

std::string NetError::text() const {
  // Remote and Proto add no prefix, since their texts already start with one: an inner Io fault
  // reads "io: ..." just like a direct one.
  return std::visit(Overload{
                        [](const Io& e) { return fmt::format("io: {}", e.error.message()); },
                        [](const Remote& e) { return display_wire_error(e.error); },
                        [](const Protocol& e) { return fmt::format("protocol: {}", e.text); },
                        [](const Tls& e) { return fmt::format("tls: {}", e.error.message()); },
                        [](const Crypto& e) { return fmt::format("crypto: {}", e.text); },
                        [](const Proto& e) { return e.error.text(); },
                    },
                    value);
}

}  // namespace pellix::net
