/*
 * Decides where terminals run and registers the result in the application's managed state.
 * start_terminal_backend asks choose_endpoint for a socket, tries it through
 * connect_pty_host_client, and falls back to the in-process backend when there is no endpoint or
 * the connection fails. All three ways out register both a TerminalHosting and a PtyBackend, so a
 * later lookup finds them whichever way was taken.
 */
#include "pty_backend/startup.h"

#include <unistd.h>

#include <thread>

#include "platform/lifecycle.h"
#include "platform/logs.h"
#include "base/env.h"
#include "base/text.h"
#include "pty_backend/in_process.h"
#include "pty_backend/rpc_backend.h"
#include "pty_backend/socket.h"

namespace brinvel::pty_backend {

std::optional<std::string> choose_endpoint() {
  if (auto explicit_endpoint = env::get("BRINVEL_PTY_HOST_ENDPOINT");
      explicit_endpoint && !text::trim(*explicit_endpoint).empty())
    return *explicit_endpoint;
  if (!env::present("BRINVEL_PTY_HOST_AUTO")) return std::nullopt;
  std::string pid = std::to_string(::getpid());
  std::string raw = env::get_nonblank("BRINVEL_PTY_HOST_ENDPOINT_ID").value_or(pid);
  std::string id;
  // Other characters are dropped, not replaced, so "a/b" and "ab" name the same socket.
  for (char c : raw) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) id += c;
  }
  // An id made only of dropped characters, such as "../", would leave nothing to name the socket
  // by.
  if (id.empty()) id = pid;
  return pty_host_socket_path(id);
}

Result<Connected> connect_pty_host_client(const std::string& endpoint, Emitter emitter,
                                                       const ConnectSchedule& schedule) {
  using Clock = std::chrono::steady_clock;
  // The deadline is checked only after a failed attempt, so at least one attempt is made, and one
  // begun just before the deadline may run past it.
  auto deadline = Clock::now() + schedule.deadline;
  std::uint32_t n = 0;
  for (;;) {
    ++n;
    auto client = PtyHostClient::connect(endpoint, emitter, schedule.client);
    if (client.ok()) {
      auto backend = std::make_shared<RpcBackend>(std::move(client).value(), emitter);
      return Connected{std::move(backend), n};
    }
    // A timed-out attempt ends the loop at once; other errors are retried until the deadline.
    if (client.error().timed_out) return err("连接超时 5s（已重试 " + std::to_string(n) + " 次）");
    if (Clock::now() >= deadline) return err(client.error().text + "（已重试 " + std::to_string(n) + " 次）");
    std::this_thread::sleep_for(schedule.retry);
  }
}

Emitter app_emitter(shell::AppHandle& app) {
  // The lambda keeps a bare pointer, so the application must outlive each copy of the emitter,
  // including the one the RpcBackend holds.
  return [app = &app](const shell::SentEvent& sent) -> Status<> {
    auto r = app->emit(sent);
    if (!r.ok()) return err(r.error());
    return ok_unit();
  };
}

void start_terminal_backend(shell::AppHandle& app) {
  auto in_process = std::make_shared<InProcessBackend>();
  // Registered under its own type before the choice, so it can be looked up even when the Rpc
  // backend is chosen.
  app.state().manage(in_process);
  auto endpoint = choose_endpoint();
  if (!endpoint) {
    app.state().manage(std::make_shared<platform::TerminalHosting>());
    app.state().manage<PtyBackend>(in_process);
    return;
  }
  platform::append_startup_log("[pty backend] endpoint=" + *endpoint + "; 尝试连 RpcBackend");
  // Blocks the calling thread while it retries.
  auto connected = connect_pty_host_client(*endpoint, app_emitter(app));
  if (!connected.ok()) {
    platform::append_startup_log("[pty backend] RpcBackend 连接失败 (" + connected.error().text() + "), 回退 InProcess");
    app.state().manage(std::make_shared<platform::TerminalHosting>());
    app.state().manage<PtyBackend>(in_process);
    return;
  }
  platform::append_startup_log("[pty backend] RpcBackend 连接成功（第 " + std::to_string(connected.value().attempts) +
                          " 次尝试），使用 Rpc 模式");
  app.state().manage(std::make_shared<platform::TerminalHosting>(platform::TerminalHosting{true}));
  app.state().manage<PtyBackend>(std::move(connected.value().backend));
}

}  // namespace brinvel::pty_backend
