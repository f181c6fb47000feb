#pragma once
// A host in a process of its own: this test binary started again as the child test
// HostProcess.ServesAsTheChildOfAnotherTest, which serves `vault` with the program's connection limits
// and a soft limit of 1,024 open files, and tells its port. It serves until this object goes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pellix::host::testing {

class ChildProcessHost {
public:
  // `stall`: how long a device may leave its reply untaken, when not the child's own 10 s.
  // `environment` is added to this process's own for the host's.
  explicit ChildProcessHost(const std::filesystem::path& vault, std::optional<std::chrono::seconds> stall = std::nullopt,
                            const std::vector<std::string>& environment = {});
  ChildProcessHost(const ChildProcessHost&) = delete;
  ChildProcessHost& operator=(const ChildProcessHost&) = delete;
  ~ChildProcessHost();

  // What the host's process holds in memory, from its VmRSS line.
  std::size_t resident_bytes() const;

  std::uint16_t port = 0;

private:
  void stop();

  pid_t pid_ = -1;
  int hold_ = -1;
};

}  // namespace pellix::host::testing
