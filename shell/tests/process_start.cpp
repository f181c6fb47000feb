// As the program does first in run: the window's libraries start threads that read the environment,
// which the picture library changes when it first starts.
#include "pellix/host/server/host.h"

namespace {

const bool libraries_started = (pellix::host::dashboard::start_process_libraries(), true);

}  // namespace
