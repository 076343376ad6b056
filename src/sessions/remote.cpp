/*
 * Tracks the connected SSH hosts and hands out shared pointers to what each offers, which can
 * outlive the entry they came from. A workspace is resolved by taking the registry from the app
 * state, then the host's entry, and a miss at either step becomes a null pointer. Two library
 * defaults also live here: one lends a callback a temporary copy of a transcript, the other wraps
 * an agent scan as unlinked conversations.
 */
#include "sessions/remote.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agents/agent.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/utils.h"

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
  // Copied while the lock is held, so a concurrent disconnect cannot erase the entry between the
  // find and the copy.
  return it == hosts_.end() ? nullptr : it->second.sessions;
}

std::shared_ptr<providers::RemoteProviderSessions> RemoteHosts::provider_sessions(const std::string& host_id) const {
  std::lock_guard lk(mu_);
  auto it = hosts_.find(host_id);
  return it == hosts_.end() ? nullptr : it->second.provider_sessions;
}

Result<std::filesystem::path> new_private_copy_folder(const char* prefix) {
  auto dir = providers::private_temp_dir("brinvel-remote-sessions");
  if (!dir.ok()) return err("写入临时文件失败: " + dir.error().message());
  std::string tmpl = (*dir / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp fills in the X's inside tmpl itself, so "session-XXXXXX" becomes the real folder name
  // returned below.
  if (!::mkdtemp(tmpl.data())) return err("写入临时文件失败: " + AppError::io_message(std::error_code(errno, std::generic_category())));
  return std::filesystem::path(tmpl);
}

Status<> RemoteSessionLibrary::with_claude_project_copy(
    const std::string& project_path, const std::string& session_id,
    const std::function<Status<>(const std::filesystem::path&)>& use) {
  // Read before the folder is made, so a failed read leaves nothing to remove.
  TRY_ASSIGN(auto body, read_claude_transcript(project_path, session_id));
  TRY_ASSIGN(const auto root, new_private_copy_folder("session"));
  // The lambda gathers the early returns, so a failed write still reaches the removal below.
  auto result = [&]() -> Status<> {
    const auto folder = root / providers::claude::encode_claude_project_dir(project_path);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    auto w = providers::write_new_private_file(folder / (session_id + ".jsonl"), body);
    if (!w.ok() || !*w)
      return err("写入临时文件失败: " + (w.ok() ? std::string("File exists") : w.error().message().shown()));
    return use(root);
  }();
  std::error_code ec;
  // A failed removal is ignored: the caller gets the outcome of the write or of `use`.
  std::filesystem::remove_all(root, ec);
  return result;
}

Result<ScannedClaudeConversations> RemoteSessionLibrary::scan_claude_conversations() {
  ScannedClaudeConversations out;
  TRY_ASSIGN(out.sessions, scan_agent_sessions(std::string(agents::kClaude.id), {}));
  // Both lists are equal and the link maps stay empty, so each transcript counts as its own
  // conversation.
  out.conversations = out.sessions;
  return out;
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
