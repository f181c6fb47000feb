#pragma once
// Errors of the network link: the wire error body that devices receive, the error codes it
// carries, and the two error types of this module (NetError for the link, ProtoError for the
// content of protocol data).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "pellix/json/json.h"
#include "pellix/platform/io_error.h"

namespace pellix::net {

using IoError = platform::IoError;

// The stream ended before a frame was complete.
IoError early_eof_error();
bool is_early_eof(const IoError& error);
// A write or flush moved no bytes although bytes were left.
IoError write_zero_error();

// The codes of WireError, in declared order (the value is the position).
enum class ErrorCode : std::uint8_t {
  NotFound,
  Denied,
  Exists,
  NotEmpty,
  Unauthenticated,
  BadRequest,
  PairingRefused,
  Io,
  Unsupported,
  Unavailable,
  SignedOut,
  Unknown,
};

// "not_found", "denied", ...
std::string_view error_code_wire_name(ErrorCode code);
// NotFound, Denied, ...
std::string_view error_code_name(ErrorCode code);

}  // namespace pellix::net

template <>
struct pellix::json::EnumTexts<pellix::net::ErrorCode> {
  using C = pellix::net::ErrorCode;
  static constexpr EnumText<C> texts[] = {
      {C::NotFound, "not_found"},
      {C::Denied, "denied"},
      {C::Exists, "exists"},
      {C::NotEmpty, "not_empty"},
      {C::Unauthenticated, "unauthenticated"},
      {C::BadRequest, "bad_request"},
      {C::PairingRefused, "pairing_refused"},
      {C::Io, "io"},
      {C::Unsupported, "unsupported"},
      {C::Unavailable, "unavailable"},
      {C::SignedOut, "signed_out"},
      {C::Unknown, "unknown"},
  };
};

namespace pellix::net {

// The body of every error reply. The host only writes it.
struct WireError {
  ErrorCode code = ErrorCode::Unknown;
  std::string message;

  static constexpr auto json_record() {
    using namespace pellix::json;
    return record("WireError", field("code", &WireError::code), field("message", &WireError::message));
  }
};

// "Denied: message".
std::string display_wire_error(const WireError& error);
// Compact JSON: {"code":"denied","message":"..."}; none when the message cannot be written as JSON.
std::optional<std::string> wire_error_json(const WireError& error);

// Faults in the content of protocol data.
struct ProtoError {
  struct Io {
    IoError error;
  };
  struct BadMagic {
    std::array<std::uint8_t, 4> expected;
    std::array<std::uint8_t, 4> got;
  };
  struct UnsupportedVersion {
    std::uint16_t version;
  };
  struct UnknownCodec {
    std::uint8_t id;
  };
  struct UnknownEntryKind {
    std::uint8_t kind;
  };
  struct InvalidPath {};
  struct UnsafePath {
    std::string text;  // the path as received, a colon, a space and the reason
  };
  struct FrameTooLarge {
    std::uint64_t declared;
    std::uint64_t limit;
  };
  struct UnknownOp {
    std::uint8_t opcode;
  };
  struct Malformed {
    std::string text;
  };

  enum class Kind : std::uint8_t {
    Io,
    BadMagic,
    UnsupportedVersion,
    UnknownCodec,
    UnknownEntryKind,
    InvalidPath,
    UnsafePath,
    FrameTooLarge,
    UnknownOp,
    Malformed,
  };

  using Value = std::variant<Io, BadMagic, UnsupportedVersion, UnknownCodec, UnknownEntryKind, InvalidPath,
                             UnsafePath, FrameTooLarge, UnknownOp, Malformed>;
  Value value;

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  ProtoError(V&& v) : value(std::forward<V>(v)) {}

  Kind kind() const { return static_cast<Kind>(value.index()); }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
  // The I/O error behind an Io fault, else null.
  const IoError* cause() const;
  std::string text() const;
};

std::string display_proto_error(const ProtoError& error);

// The error of the network layer.
struct NetError {
  struct Io {
    IoError error;
  };
  struct Remote {
    WireError error;
  };
  struct Protocol {
    std::string text;
  };
  struct Tls {
    IoError error;
  };
  struct Crypto {
    std::string text;
  };
  struct Proto {
    ProtoError error;
  };

  enum class Kind : std::uint8_t { Io, Remote, Protocol, Tls, Crypto, Proto };

  using Value = std::variant<Io, Remote, Protocol, Tls, Crypto, Proto>;
  Value value;

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  NetError(V&& v) : value(std::forward<V>(v)) {}
  NetError(ProtoError error) : value(Proto{std::move(error)}) {}

  Kind kind() const { return static_cast<Kind>(value.index()); }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
  // Io gives its I/O error, Tls its TLS error, Proto the I/O error of an inner Io fault; else null.
  const IoError* cause() const;
  std::string text() const;
};

}  // namespace pellix::net

template <>
struct fmt::formatter<pellix::net::WireError> : fmt::formatter<std::string_view> {
  auto format(const pellix::net::WireError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(pellix::net::display_wire_error(e), ctx);
  }
};

template <>
struct fmt::formatter<pellix::net::ProtoError> : fmt::formatter<std::string_view> {
  auto format(const pellix::net::ProtoError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};

template <>
struct fmt::formatter<pellix::net::NetError> : fmt::formatter<std::string_view> {
  auto format(const pellix::net::NetError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
