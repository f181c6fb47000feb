#pragma once
// The drives the first screen offers as the vault.

#include <string>
#include <vector>

#include "pellix/host/core/drives.h"

namespace pellix::shell {

// The drives as the first screen shows them: path, name, label, kind, free, total, ready.
std::string drives_json(const std::vector<host::DriveInfo>& drives);

}  // namespace pellix::shell
