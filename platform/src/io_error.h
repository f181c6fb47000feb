#pragma once
// An operating-system input/output error: an error number, or a text of our own that stands in for
// one (the start-up entry's errors carry only their text).

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace pellix::platform {

struct IoError {
  std::error_code code;
  std::string text;  // when not empty, shown instead of the code's message

  IoError() = default;
  IoError(std::error_code c) : code(c) {}  // NOLINT: an error code is an I/O error
  static IoError from_errno(int number) { return IoError(std::error_code(number, std::generic_category())); }
  static IoError with_text(std::string message, std::error_code c = {}) {
    IoError e(c);
    e.text = std::move(message);
    return e;
  }
  static IoError last() { return from_errno(errno); }

  std::string message() const { return text.empty() ? code.message() : text; }
  bool is(std::errc kind) const { return code == std::make_error_condition(kind); }
};

}  // namespace pellix::platform
