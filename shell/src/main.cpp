#include <cstdio>
#include <cstdlib>

#include "pellix/shell/run.h"

int main(int argc, char** argv) {
  int code = pellix::shell::run(argc, argv);
  // Runtime threads may still run; nothing waits to be written, so leave without tearing down.
  std::fflush(nullptr);
  std::_Exit(code);
}
