/*
 * Turns an UpdateError into one sentence, putting the carried detail or status into the wording of
 * its kind.
 */
#include "pellix/update/error.h"

#include <fmt/format.h>

namespace pellix::update {

std::string UpdateError::message() const {
  // There is no default case, so compilers that warn about unhandled enumerators can point out a
  // new kind. The return after the switch covers a value outside the enumeration.
  switch (kind) {
    case Kind::Unreachable: return fmt::format("could not reach GitHub: {}", detail);
    case Kind::BadStatus: return fmt::format("GitHub answered {}", status);
    case Kind::Unreadable: return fmt::format("the release could not be read: {}", detail);
    case Kind::ChecksumMismatch: return "the download did not match its checksum and was discarded";
    case Kind::Stalled: return "the download stopped part way and did not resume";
    case Kind::FileError: return detail;
    case Kind::Busy: return "an update is already being downloaded";
    case Kind::StartFailed: return fmt::format("could not start the installer: {}", detail);
    case Kind::NoInstaller: return "this system is not updated by an installer: the release page says how to update";
  }
  return detail;
}

}  // namespace pellix::update
