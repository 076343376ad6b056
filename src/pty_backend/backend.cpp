#include "pty_backend/backend.h"

namespace brinvel::pty_backend {

// Backends that keep no screen or cannot start a command line again inherit
// these; they touch no terminal, whatever the id.
Result<std::uint32_t> PtyBackend::restart(std::uint32_t) {
  return AppError::unsupported("restart not supported by this backend");
}

Result<TerminalSnapshot> PtyBackend::snapshot(std::uint32_t, bool) {
  return AppError::unsupported("snapshot not supported by this backend");
}

Status<> PtyBackend::reset_screen(std::uint32_t) {
  return AppError::unsupported("reset_screen not supported by this backend");
}

}  // namespace brinvel::pty_backend
