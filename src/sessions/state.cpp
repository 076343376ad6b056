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
  auto hosts = std::make_shared<RemoteHosts>();
  app.state().manage(hosts);
  // The same hosts, as the providers' rows look their sessions up.
  app.state().manage(std::static_pointer_cast<providers::HostSessions>(hosts));
}

}  // namespace brinvel::sessions
