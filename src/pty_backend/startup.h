#pragma once
// Start-up of the terminal backend: connect to the pty host when the
// environment names one (retrying every 250 ms for up to 5 s), else run the
// terminals in-process. The choice is made once per process.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/app_handle.h"

namespace brinvel::pty_backend {

// The endpoint the environment asks for (BRINVEL_PTY_HOST_ENDPOINT, else
// BRINVEL_PTY_HOST_AUTO with BRINVEL_PTY_HOST_ENDPOINT_ID or the process id),
// or none: terminals run in-process.
std::optional<std::string> choose_endpoint();

// Creates the in-process backend and registers it, then registers the chosen
// backend as the managed `PtyBackend`; sets app::PTY_VIA_RPC when the pty host serves.
void start_terminal_backend(shell::AppHandle& app);

}  // namespace brinvel::pty_backend
