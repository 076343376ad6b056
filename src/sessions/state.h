#pragma once
// The session library's managed state and its registration at start-up.
#include <mutex>
#include <optional>
#include <string>

#include "shell/app_handle.h"

namespace brinvel::sessions {

// The session the user works in (set_active_session); the MCP host reads it.
class ActiveSession {
 public:
  void set(std::optional<std::string> id);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> id_;
};

// Manages the session in focus and the (empty) registry of connected hosts,
// which the SSH subsystem fills. Registering twice keeps the first.
void register_session_state(shell::AppHandle& app);

}  // namespace brinvel::sessions
