#include "pty_backend/startup.h"

#include "app/lifecycle.h"
#include "pty_backend/in_process.h"

namespace brinvel::pty_backend {

std::optional<std::string> choose_endpoint() { return std::nullopt; }

void start_terminal_backend(shell::AppHandle& app) {
  auto in_process = std::make_shared<InProcessBackend>();
  app.state().manage(in_process);
  app.state().manage<PtyBackend>(in_process);
}

}  // namespace brinvel::pty_backend
