#pragma once
// One copy of the program per configuration folder: the first start keeps the folder's lock for its
// whole life, and a later start only asks it to show its window, or to quit.

#include "pellix/desktop/app.h"
#include "pellix/platform/single_instance.h"

namespace pellix::shell {

// Keeps the lock until the process ends.
void keep_instance_lock(platform::InstanceLock lock);

// From a thread of its own, shows the window or quits whenever a later start asks; nothing when no
// lock is kept.
void answer_later_starts(const desktop::AppHandle& app);

}  // namespace pellix::shell
