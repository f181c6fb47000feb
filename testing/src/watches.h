#pragma once
// What a process watches with inotify, read from its descriptors' fdinfo, and the folders of a tree,
// to tell whether a watcher keeps watches on folders it should not.

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>

namespace pellix::testing {

using FolderIdentity = std::pair<dev_t, ino_t>;

// Every inode the inotify descriptors of process `pid` watch ("self": this one).
std::set<FolderIdentity> watched_inodes(const std::string& pid = "self");
// Every folder in `top` and under it, links not followed; unreadable ones are left out.
std::set<FolderIdentity> folders_in(const std::filesystem::path& top);

}  // namespace pellix::testing
