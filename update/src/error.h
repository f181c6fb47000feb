#pragma once
// The updater's one error value; its text is what the dashboard shows.

#include <cstdint>
#include <string>

namespace pellix::update {

struct UpdateError {
  enum class Kind {
    Unreachable,       // "could not reach GitHub: {}"
    BadStatus,         // "GitHub answered {}"
    Unreadable,        // "the release could not be read: {}"
    ChecksumMismatch,  // also a release without a checksum file
    Stalled,           // no piece of the installer for the stall limit
    FileError,         // the file system's own text
    Busy,              // a download is already running
    StartFailed,       // "could not start the installer: {}"
    NoInstaller,       // this system is updated from the release page, not by an installer
  };

  Kind kind;
  std::string detail;       // the carried text, where the kind carries one
  std::uint16_t status = 0;  // BadStatus only

  static UpdateError unreachable(std::string detail) { return {Kind::Unreachable, std::move(detail)}; }
  static UpdateError bad_status(std::uint16_t status) { return {Kind::BadStatus, {}, status}; }
  static UpdateError unreadable(std::string detail) { return {Kind::Unreadable, std::move(detail)}; }
  static UpdateError checksum_mismatch() { return {Kind::ChecksumMismatch, {}}; }
  static UpdateError stalled() { return {Kind::Stalled, {}}; }
  static UpdateError file_error(std::string detail) { return {Kind::FileError, std::move(detail)}; }
  static UpdateError busy() { return {Kind::Busy, {}}; }
  static UpdateError start_failed(std::string detail) { return {Kind::StartFailed, std::move(detail)}; }
  static UpdateError no_installer() { return {Kind::NoInstaller, {}}; }

  // The sentence the dashboard shows as the failed command's message.
  std::string message() const;

  friend bool operator==(const UpdateError&, const UpdateError&) = default;
};

}  // namespace pellix::update
