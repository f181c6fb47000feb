#pragma once
// How many files the process may hold open. Sockets count against the same limit as files, so the
// host raises it at start and shares it out between connections and files.

#include <cstdint>
#include <expected>

#include "pellix/platform/io_error.h"

namespace pellix::platform {

// The soft limit of open files now in force.
std::uint64_t open_file_limit();
// Raises the soft limit of open files to the hard limit (or, where the hard limit is unbounded, to
// the most the system lets a process have) and returns the soft limit then in force.
std::expected<std::uint64_t, IoError> raise_open_file_limit();

}  // namespace pellix::platform
