#include "sessions/remote.h"

namespace brinvel::sessions {

void RemoteHosts::connect(const std::string& host_id, RemoteHost host) {
  std::lock_guard lk(mu_);
  hosts_[host_id] = std::move(host);
}

void RemoteHosts::disconnect(const std::string& host_id) {
  std::lock_guard lk(mu_);
  hosts_.erase(host_id);
}

std::shared_ptr<RemoteSessionLibrary> RemoteHosts::session_library(const std::string& host_id) const {
  std::lock_guard lk(mu_);
  auto it = hosts_.find(host_id);
  return it == hosts_.end() ? nullptr : it->second.sessions;
}

std::shared_ptr<providers::RemoteProviderSessions> RemoteHosts::provider_sessions(const std::string& host_id) const {
  std::lock_guard lk(mu_);
  auto it = hosts_.find(host_id);
  return it == hosts_.end() ? nullptr : it->second.provider_sessions;
}

std::shared_ptr<RemoteHosts> remote_hosts(shell::AppHandle& app) { return app.state().try_get<RemoteHosts>(); }

std::shared_ptr<RemoteSessionLibrary> remote_session_library(shell::AppHandle& app, const platform::WorkspaceRef& ws) {
  auto hosts = ws.is_remote() ? remote_hosts(app) : nullptr;
  return hosts ? hosts->session_library(ws.host()) : nullptr;
}

std::shared_ptr<providers::RemoteProviderSessions> remote_provider_sessions(shell::AppHandle& app,
                                                                            const platform::WorkspaceRef& ws) {
  auto hosts = ws.is_remote() ? remote_hosts(app) : nullptr;
  return hosts ? hosts->provider_sessions(ws.host()) : nullptr;
}

}  // namespace brinvel::sessions
