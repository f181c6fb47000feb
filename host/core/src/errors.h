#pragma once
// HostError: the host's one error value. Its text is a sentence meant for a person, shown to devices
// (mapped to a wire code by the request service) and on the dashboard (mapped to a command error).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "pellix/net/errors.h"
#include "pellix/platform/io_error.h"

namespace pellix::host {

class HostError {
public:
  enum class Kind : std::uint8_t {
    NotFound,
    Denied,
    Exists,
    NotEmpty,
    BadRequest,
    Unauthenticated,
    PairingRefused,
    Unavailable,
    SignedOut,
    Io,
    Proto,
    Net,
  };

  // A path or a name, shown "{} was not found" / "{} already exists".
  static HostError not_found(std::string name) { return {Kind::NotFound, std::move(name), false}; }
  static HostError exists(std::string name) { return {Kind::Exists, std::move(name), false}; }
  // A ready sentence, shown unchanged.
  static HostError not_found_sentence(std::string s) { return {Kind::NotFound, std::move(s), true}; }
  static HostError exists_sentence(std::string s) { return {Kind::Exists, std::move(s), true}; }
  static HostError not_empty(std::string path) { return {Kind::NotEmpty, std::move(path), false}; }
  static HostError denied(std::string s) { return {Kind::Denied, std::move(s), true}; }
  static HostError bad_request(std::string s) { return {Kind::BadRequest, std::move(s), true}; }
  static HostError pairing_refused(std::string s) { return {Kind::PairingRefused, std::move(s), true}; }
  static HostError unavailable(std::string s) { return {Kind::Unavailable, std::move(s), true}; }
  static HostError unauthenticated() { return {Kind::Unauthenticated, {}, false}; }
  static HostError signed_out() { return {Kind::SignedOut, {}, false}; }
  static HostError io(platform::IoError e);
  static HostError io(std::error_code code) { return io(platform::IoError(code)); }
  static HostError proto(net::ProtoError e);
  static HostError net(net::NetError e);

  Kind kind() const { return kind_; }
  // The shown text.
  std::string text() const;
  // The variant name and what it carries, for logs: NotFound("a/b"), Unauthenticated.
  std::string debug() const;
  // The operating-system error behind Io, and behind Proto and Net when they wrap one; else null.
  const platform::IoError* cause() const;

  // What a text variant carries (a name or a sentence); empty for the others.
  const std::string& detail() const { return text_; }
  const platform::IoError* io_error() const { return std::get_if<platform::IoError>(&inner_); }
  const net::ProtoError* proto_error() const { return std::get_if<net::ProtoError>(&inner_); }
  const net::NetError* net_error() const { return std::get_if<net::NetError>(&inner_); }

private:
  HostError(Kind kind, std::string text, bool sentence) : kind_(kind), text_(std::move(text)), sentence_(sentence) {}

  Kind kind_;
  std::string text_;
  bool sentence_ = false;
  std::variant<std::monostate, platform::IoError, net::ProtoError, net::NetError> inner_;
};

std::string_view kind_name(HostError::Kind kind);

// Maps an operating-system error met while working on `subject` (a path or name as the user should
// read it). Never fails.
HostError io_error_to_host_error(std::string_view subject, const std::error_code& error);
HostError io_error_to_host_error(std::string_view subject, const platform::IoError& error);

}  // namespace pellix::host

template <>
struct fmt::formatter<pellix::host::HostError> : fmt::formatter<std::string_view> {
  auto format(const pellix::host::HostError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
