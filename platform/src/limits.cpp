/*
 * Reads and raises the soft RLIMIT_NOFILE, putting a finite number in place of an unbounded limit.
 */
#include "pellix/platform/limits.h"

#include <sys/resource.h>

#include <fstream>

namespace pellix::platform {

namespace {

// The ceiling of an unbounded hard limit: the kernel refuses anything above fs.nr_open.
rlim_t system_most() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long most = 0;
  if (in >> most && most > 0) return static_cast<rlim_t>(most);
  // 1048576, when the file cannot be read or holds no positive number.
  return 1 << 20;
}

}  // namespace

std::uint64_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur == RLIM_INFINITY) return system_most();
  return limit.rlim_cur;
}

std::expected<std::uint64_t, IoError> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(IoError::last());
  rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? system_most() : limit.rlim_max;
  // With soft 1024 and hard 4096 the soft limit becomes 4096; one already there, or unbounded, is
  // left alone.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(IoError::last());
  }
  // Asks again, so the result is what is in force, not what was requested.
  return open_file_limit();
}

}  // namespace pellix::platform
