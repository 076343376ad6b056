#pragma once
// The terminal part of the start-up heartbeat line: how many terminals the
// registered backend holds, read without waiting for its lock.
#include <string>

#include "shell/app_handle.h"

namespace brinvel::pty_backend {

class PtyBackend;

// "pty={count}" when the backend's table is free, "pty=locked" while another
// thread holds it, "pty=unavailable" when no backend is registered.
std::string heartbeat_probe_text(PtyBackend* backend);
std::string heartbeat_probe_text(shell::AppHandle& app);

}  // namespace brinvel::pty_backend
