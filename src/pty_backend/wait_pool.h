#pragma once
// Threads for work that mostly waits (a terminal's next output, a program's
// end): the blocking pool without a cap. Every job gets a thread at once (an
// idle one, or a new one when none is idle), and a thread idle for a minute
// ends. So a wait, however long, never holds a thread of the shared pools.
#include "base/blocking_pool.h"

namespace brinvel::pty_backend {

// The process-wide wait pool (never destroyed: jobs may outlive static teardown).
BlockingPool& wait_pool();

}  // namespace brinvel::pty_backend
