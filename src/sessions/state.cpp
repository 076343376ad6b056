#include "sessions/state.h"

#include <memory>

#include "sessions/remote.h"

namespace brinvel::sessions {

void ActiveSession::set(std::optional<std::string> id) {
  std::lock_guard lk(mu_);
  id_ = std::move(id);
}

std::optional<std::string> ActiveSession::get() const {
  std::lock_guard lk(mu_);
  return id_;
}

void register_session_state(shell::AppHandle& app) {
  app.state().manage(std::make_shared<ActiveSession>());
  app.state().manage(std::make_shared<RemoteHosts>());
}

}  // namespace brinvel::sessions
