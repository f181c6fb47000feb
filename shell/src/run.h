#pragma once

namespace pellix::shell {

// The whole life of the desktop program; answers the exit status.
int run(int argc, char** argv);

}  // namespace pellix::shell
