// brinvel-pty-host: the terminal server that outlives the window. Its logic
// lives in pty_backend/host so that tests can drive it.
#include "pty_backend/host/host.h"

int main(int argc, char** argv) { return brinvel::pty_backend::host::run_main(argc, argv); }
