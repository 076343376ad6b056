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
#include "pty_backend/client.h"
#include "shell/app_handle.h"

namespace brinvel::pty_backend {

class RpcBackend;

// The endpoint the environment asks for: BRINVEL_PTY_HOST_ENDPOINT when not
// blank, else, with BRINVEL_PTY_HOST_AUTO present, the socket named by
// BRINVEL_PTY_HOST_ENDPOINT_ID (letters, digits, "_" and "-" kept) or by the
// process id. None: terminals run in-process.
std::optional<std::string> choose_endpoint();

struct ConnectSchedule {
  std::chrono::milliseconds deadline{5000};
  std::chrono::milliseconds retry{250};
  ClientOptions client;
};

struct Connected {
  std::shared_ptr<RpcBackend> backend;
  std::uint32_t attempts = 0;
};

// Tries to connect until the deadline. Errors: "{}（已重试 {} 次）" with the
// last connection error, or "连接超时 5s（已重试 {} 次）" when the host
// accepted but did not answer the hello in time.
Result<Connected> connect_pty_host_client(const std::string& endpoint, Emitter emitter,
                                                       const ConnectSchedule& schedule = {});

// An emitter that sends events to every window of the application.
Emitter app_emitter(shell::AppHandle& app);

// Creates the in-process backend and registers it, then registers the chosen
// backend as the managed `PtyBackend`, and where the terminals run as the
// managed platform::TerminalHosting.
void start_terminal_backend(shell::AppHandle& app);

}  // namespace brinvel::pty_backend
