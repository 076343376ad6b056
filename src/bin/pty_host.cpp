// brinvel-pty-host: the terminal server that outlives the window. Until the
// terminal subsystem lands it only reports that it does not serve yet, so the
// program falls back to its own terminals.
#include <cstdio>

int main() {
  std::fprintf(stderr, "[pty-host] not available in this build\n");
  return 1;
}
