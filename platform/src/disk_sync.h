#pragma once
// Written data made durable: on the drive itself, not only handed to the operating system, so that a
// power cut cannot take back what the host has already confirmed. Every such sync goes through here,
// so a test can see each one as it is made, and make it fail as a failing drive would.

#include <expected>
#include <filesystem>
#include <functional>

#include "pellix/platform/io_error.h"

namespace pellix::platform {

// The file's data and size (a link is refused, ELOOP).
std::expected<void, IoError> sync_file(const std::filesystem::path& path);
// The folder's entries: a file made, moved or removed there. A drive that cannot sync a folder is no
// failure.
std::expected<void, IoError> sync_folder(const std::filesystem::path& folder);

// The same for an open file, and for the folder an open descriptor names (O_PATH ones included);
// `shown` is what a watching test is told.
std::expected<void, IoError> sync_file(int fd, const std::filesystem::path& shown);
std::expected<void, IoError> sync_folder_at(int folder, const std::filesystem::path& shown);

enum class SyncKind { File, Folder };

// For tests: while one lives, `seen` is told of every sync just before it is made, with the path it is
// made for. An error number that it answers makes that sync fail with it; 0 lets it go on.
class WatchedSyncs {
public:
  explicit WatchedSyncs(std::function<int(SyncKind, const std::filesystem::path&)> seen);
  WatchedSyncs(const WatchedSyncs&) = delete;
  WatchedSyncs& operator=(const WatchedSyncs&) = delete;
  ~WatchedSyncs();
};

}  // namespace pellix::platform
