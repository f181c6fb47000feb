/*
 * Builds the host errors that wrap a lower-level error, words every HostError for people and for
 * logs, and maps operating-system codes to host kinds. Each wrapping factory sets the kind and the
 * matching alternative of inner_ together. text() and debug() rely on that pairing: they choose by
 * kind and then dereference the accessor without a null test. The mapping gives known codes a kind
 * and wording of their own, and leaves the rest as Io with the error kept inside.
 */
#include "pellix/host/core/errors.h"

#include <cerrno>

namespace pellix::host {

HostError HostError::io(platform::IoError e) {
  HostError h(Kind::Io, {}, false);
  h.inner_ = std::move(e);
  return h;
}

HostError HostError::proto(net::ProtoError e) {
  HostError h(Kind::Proto, {}, false);
  h.inner_ = std::move(e);
  return h;
}

HostError HostError::net(net::NetError e) {
  HostError h(Kind::Net, {}, false);
  h.inner_ = std::move(e);
  return h;
}

namespace {

std::string io_text(const platform::IoError& e) { return e.message(); }

// Escapes only quotes and backslashes, so a"b comes out as "a\"b"; other bytes are copied as they
// are.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string HostError::text() const {
  switch (kind_) {
    // sentence_ separates a bare name from finished wording: not_found("a/b") reads "a/b was not
    // found", while not_found_sentence returns its text untouched.
    case Kind::NotFound: return sentence_ ? text_ : fmt::format("{} was not found", text_);
    case Kind::Exists: return sentence_ ? text_ : fmt::format("{} already exists", text_);
    case Kind::NotEmpty: return fmt::format("{} is not empty", text_);
    case Kind::Denied:
    case Kind::BadRequest:
    case Kind::PairingRefused:
    case Kind::Unavailable: return text_;
    case Kind::Unauthenticated: return "not authenticated";
    case Kind::SignedOut: return "signed out of this profile";
    case Kind::Io: return "io: " + io_text(*io_error());
    case Kind::Proto: return proto_error()->text();
    case Kind::Net: return net_error()->text();
  }
  return {};
}

std::string HostError::debug() const {
  auto name = std::string(kind_name(kind_));
  switch (kind_) {
    case Kind::Unauthenticated:
    case Kind::SignedOut: return name;
    // The wrapping kinds need their own cases because their text_ is empty; the default branch
    // would print Io("").
    case Kind::Io: return name + "(" + quote_text(io_text(*io_error())) + ")";
    case Kind::Proto: return name + "(" + quote_text(proto_error()->text()) + ")";
    case Kind::Net: return name + "(" + quote_text(net_error()->text()) + ")";
    default: return name + "(" + quote_text(text_) + ")";
  }
}

// inner_ holds one alternative at a time, so the order of these tests does not matter. For Io the
// pointer leads into this object and must not outlive it.
const platform::IoError* HostError::cause() const {
  if (auto* e = io_error()) return e;
  if (auto* p = proto_error()) return p->cause();
  if (auto* n = net_error()) return n->cause();
  return nullptr;
}

std::string_view kind_name(HostError::Kind kind) {
  using K = HostError::Kind;
  switch (kind) {
    case K::NotFound: return "NotFound";
    case K::Denied: return "Denied";
    case K::Exists: return "Exists";
    case K::NotEmpty: return "NotEmpty";
    case K::BadRequest: return "BadRequest";
    case K::Unauthenticated: return "Unauthenticated";
    case K::PairingRefused: return "PairingRefused";
    case K::Unavailable: return "Unavailable";
    case K::SignedOut: return "SignedOut";
    case K::Io: return "Io";
    case K::Proto: return "Proto";
    case K::Net: return "Net";
  }
  return "Unknown";
}

HostError io_error_to_host_error(std::string_view subject, const std::error_code& error) {
  std::string s(subject);
  // The cases below are errno values, and the same number in another category would mean something
  // else.
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    switch (error.value()) {
      // The file is in use or locked (Windows 32 and 33).
      case EBUSY:
      case ETXTBSY:
      case ENOLCK:
      case EDEADLK:
        return HostError::denied(fmt::format("{} is open in another program on the host. Close it there and try again.", s));
      // The disk is full (Windows 39 and 112).
      case ENOSPC:
      case EDQUOT:
        return HostError::denied(
            fmt::format("The drive is full, so {} could not be written. Free some space on it and try again.", s));
      // A name the drive refuses (Windows 123). The jobs rule out the other causes of EINVAL they
      // can meet, such as a folder moved into itself, before an error reaches this mapping.
      case EINVAL:
      case EILSEQ:
      case ENAMETOOLONG:
        return HostError::bad_request(
            fmt::format("{} cannot be used as a name on the host's drive. Rename it and try again.", s));
      // A file where a folder was expected on the way is how this system says a path was not found.
      case ENOENT:
      case ENOTDIR: return HostError::not_found(std::move(s));
      case EACCES:
      case EPERM: return HostError::denied(fmt::format("{}: permission denied", s));
      case EEXIST: return HostError::exists(std::move(s));
      default: break;
    }
  }
  // Any other code or category ends here. The subject is dropped, so the shown text is "io: " and
  // the system's message, and cause() can still return the error.
  return HostError::io(error);
}

HostError io_error_to_host_error(std::string_view subject, const platform::IoError& error) {
  // Only an error with a nonzero code can be mapped. One without a code is wrapped whole, which
  // keeps its own message.
  if (error.code) return io_error_to_host_error(subject, error.code);
  return HostError::io(error);
}

}  // namespace pellix::host
