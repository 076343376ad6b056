// brinvel-watchdog --main PATH --pty-host PATH --dump-dir DIR
#include <cstdio>

#include "app/watchdog.h"

int main(int argc, char** argv) {
  auto options = brinvel::app::parse_watchdog_args(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: brinvel-watchdog --main PATH --pty-host PATH --dump-dir DIR [-- ARGS...]\n");
    return 2;
  }
  return brinvel::app::run_watchdog(*options);
}
