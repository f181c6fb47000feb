#include "pellix/json/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace pellix::json {

namespace {

std::unexpected<SaveError> os_error(int error_number) {
  const std::error_code code(error_number, std::system_category());
  return std::unexpected(SaveError{code, code.message()});
}

// Creates `folder` and every missing folder above it.
std::expected<void, SaveError> create_folders(const std::filesystem::path& folder, mode_t mode) {
  if (folder.empty()) return {};
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return os_error(ENOTDIR);
  }
  if (errno != ENOENT) return os_error(errno);
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto made = create_folders(folder.parent_path(), mode); !made) return made;
  }
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return os_error(errno);
  return {};
}

std::expected<void, SaveError> write_all(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, p, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    p += written;
    left -= static_cast<std::size_t>(written);
  }
  return {};
}

std::shared_ptr<spdlog::logger> store_logger() {
  const std::string target(store_log_target);
  if (auto logger = spdlog::get(target)) return logger;
  return spdlog::default_logger()->clone(target);
}

}  // namespace

std::expected<void, SaveError> sync_folder(const std::filesystem::path& folder) {
  const std::filesystem::path name = folder.empty() ? std::filesystem::path(".") : folder;
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  const int synced = ::fsync(fd);
  const int sync_error = errno;
  ::close(fd);
  if (synced != 0 && sync_error != EINVAL) return os_error(sync_error);
  return {};
}

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  std::filesystem::path temporary = target;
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

  const std::filesystem::path temporary = temporary_path(target);
  const mode_t mode = static_cast<mode_t>(options.file_mode.value_or(0666));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return os_error(errno);
  // A temporary file left by an earlier save keeps its old mode unless it is set again.
  if (options.file_mode && ::fchmod(fd, mode) != 0) {
    const int error_number = errno;
    ::close(fd);
    return os_error(error_number);
  }
  if (auto written = write_all(fd, text); !written) {
    ::close(fd);
    return written;
  }
  if (::fsync(fd) != 0) {
    const int error_number = errno;
    ::close(fd);
    return os_error(error_number);
  }
  if (::close(fd) != 0) return os_error(errno);

  if (::rename(temporary.c_str(), target.c_str()) != 0) return os_error(errno);
  if (auto flushed = options.flush_folder(folder); !flushed) {
    store_logger()->warn("{} was saved, but its folder could not be flushed to disk: {}", target.string(),
                         flushed.error().message);
  }
  return {};
}

}  // namespace pellix::json
