#pragma once
// A host in a process of its own: this test binary again, running HostProcess.ServesAsTheChildOfAnotherTest
// (in limits_test.cpp), which shares `vault` on 127.0.0.1 until the parent lets go. For what only another
// process shows: its open files, its memory, its inotify watches.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellix::host::testing {

// The descriptors process `process` holds open.
std::size_t open_files(const std::string& process = "self");

// What a host's picture work holds at one moment: the thumbnail permits in use, the requests waiting
// for one, and those waiting for a picture another request is making. A host process started with
// "PELLIX_HOST_CHILD_PICTURES={file}" in its environment keeps `file` telling it.
struct PictureWork {
  std::size_t in_use = 0;
  std::size_t waiting = 0;
  std::size_t sharing = 0;
  std::size_t asked() const { return in_use + waiting + sharing; }
};
void write_picture_work(const std::filesystem::path& file, const std::string& text);
// None before the host has told it.
std::optional<PictureWork> read_picture_work(const std::filesystem::path& file);

class HostProcess {
public:
  // `conversions`: how many videos it converts at once; none, no conversion at all. `stall`: how long a
  // device may leave its reply untaken, when not the 10 s of the child. `environment` is added to this
  // process's own for the host's.
  explicit HostProcess(const std::filesystem::path& vault, std::uint32_t conversions = 0,
                       std::optional<std::chrono::seconds> stall = std::nullopt,
                       const std::vector<std::string>& environment = {});
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::size_t open_files() const { return testing::open_files(std::to_string(pid_)); }
  // Its descriptors that are sockets: the listener and every connection's, whatever state the kernel
  // has left the connection in.
  std::size_t open_sockets() const;
  // What the host's process holds in memory, from its VmRSS line.
  std::size_t resident_bytes() const;

  std::uint16_t port = 0;

private:
  pid_t pid_ = -1;
  int hold_ = -1;
};

}  // namespace pellix::host::testing
