// brinvel-watchdog --main PATH --pty-host PATH --dump-dir DIR [timing options] [-- ARGS...]
#include <cstdio>

#include "app/watchdog.h"

// Turns the command line into options and hands them to run_watchdog, whose return value becomes
// the process exit status.
int main(int argc, char** argv) {
  auto options = brinvel::app::parse_watchdog_args(argc, argv);
  // Returning here on an empty result keeps the dereference below valid and means run_watchdog
  // never starts with unparsed arguments.
  if (!options) {
    std::fprintf(stderr,
                 "usage: brinvel-watchdog --main PATH --pty-host PATH --dump-dir DIR [-- ARGS...]\n"
                 "  --fast-crash-ms N     a run shorter than N ms counts as a fast crash (default 10000)\n"
                 "  --max-fast-crashes N  give up after N fast crashes in a row (default 5)\n"
                 "  --restart-delay-ms N  wait N ms before starting the program again (default 1000)\n");
    return 2;
  }
  return brinvel::app::run_watchdog(*options);
}
