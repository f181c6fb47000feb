/*
 * Turns finished text into a file on disk. A save first makes the target's folders if the options
 * ask for it, then hands the text to the platform's replace step. Failures from either stage come
 * back as a SaveError. No lock is taken here, so callers must serialize saves of one target.
 */
#include "pellix/json/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "pellix/platform/files.h"

namespace pellix::json {

namespace {

std::unexpected<SaveError> os_error(int error_number) {
  const std::error_code code(error_number, std::system_category());
  return std::unexpected(SaveError{code, code.message()});
}

// Creates `folder` and every missing folder above it.
std::expected<void, SaveError> create_folders(const std::filesystem::path& folder, mode_t mode) {
  // A bare name such as "host.json" has an empty parent path, so there is nothing to create.
  if (folder.empty()) return {};
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return os_error(ENOTDIR);
  }
  if (errno != ENOENT) return os_error(errno);
  // Parents come first, since mkdir makes one level only: for "a/b", "a" is made before "b". The
  // root is its own parent, so the comparison ends the recursion there.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto made = create_folders(folder.parent_path(), mode); !made) return made;
  }
  // EEXIST counts as success because another thread or process may create the folder after the
  // stat above.
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return os_error(errno);
  return {};
}

std::unexpected<SaveError> io_error(const platform::IoError& error) {
  return std::unexpected(SaveError{std::error_code(error.code.value(), std::system_category()), error.message()});
}

// The clone is not registered, so a logger registered later under this name is picked up by the
// next call.
std::shared_ptr<spdlog::logger> store_logger() {
  const std::string target(store_log_target);
  if (auto logger = spdlog::get(target)) return logger;
  return spdlog::default_logger()->clone(target);
}

}  // namespace

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
  // Only the last extension is swapped: "a.b.json" gives "a.b.tmp".
  temporary.replace_extension("tmp");
  return temporary;
}

std::expected<void, SaveError> write_store_text(const std::filesystem::path& target, std::string_view text,
                                                const StoreOptions& options) {
  const std::filesystem::path folder = target.parent_path();
  if (options.create_folders) {
    if (auto made = create_folders(folder, static_cast<mode_t>(options.folder_mode.value_or(0777))); !made) {
      return made;
    }
  }

  const platform::ReplaceOptions replace{.mode = static_cast<mode_t>(options.file_mode.value_or(0666)),
                                         .exact_mode = options.file_mode.has_value(),
                                         .keep_temporary = true};
  auto replaced = platform::replace_whole(temporary_path(target), target, text, replace);
  if (!replaced) return io_error(replaced.error());
  if (replaced->folder_unflushed) {
    store_logger()->warn("{} was saved, but its folder could not be flushed to disk: {}", target.string(),
                         replaced->folder_unflushed->message());
  }
  return {};
}

}  // namespace pellix::json
