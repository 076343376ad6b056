#pragma once
// The seams to sessions on SSH hosts: one object per connected host, found
// through the RemoteHosts registry. The SSH subsystem connects a host there
// when its connection is up and disconnects it when it drops; a host without
// an entry (or a program without the registry) counts as not connected.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/workspace.h"
#include "shell/app_handle.h"
#include "providers/session_commands.h"
#include "providers/types.h"
#include "sessions/claude_sessions.h"

namespace brinvel::sessions {

// The host's Claude Code conversations as this machine's discovery lists
// them: every transcript (its file named by the host's path), the
// conversations with each /clear chain once (as fold_claude_clear_chains
// shows it), each transcript of a folded chain with the id of its
// conversation's row, and Claude Code's links between the transcripts (each
// that goes on after /clear with the one it goes on from, which may be gone).
struct ScannedClaudeConversations {
  std::vector<providers::CliSession> sessions;
  std::vector<providers::CliSession> conversations;
  std::map<std::string, std::string> member_of;
  std::map<std::string, std::string> continued_from;
};

// The session library of one host.
class RemoteSessionLibrary {
 public:
  virtual ~RemoteSessionLibrary() = default;
  virtual Result<bool> claude_session_exists(const std::string& project_path, const std::string& session_id) = 0;
  virtual Result<std::optional<std::string>> claude_session_title(const std::string& session_id) = 0;
  // The text of the transcript of a project's session on the host.
  virtual Result<std::string> read_claude_transcript(const std::string& project_path,
                                                     const std::string& session_id) = 0;
  virtual Status<> delete_claude_session_file(const std::string& session_id) = 0;
  // One agent's sessions in the host's store (the remote agent-store scan).
  virtual Result<std::vector<providers::CliSession>> scan_agent_sessions(
      const std::string& provider_id, const std::vector<std::string>& project_hints) = 0;
  // The host's Claude Code conversations for discovery; by default the
  // agent-store scan's sessions, unlinked.
  virtual Result<ScannedClaudeConversations> scan_claude_conversations();
  // Adds the host's Claude Code transcripts the session list does not know yet.
  virtual Result<std::uint64_t> sync_remote_sessions() = 0;
  // The content search of the host's transcripts, answered as the local
  // search answers (its reply's JSON text).
  virtual Result<std::string> search_claude_transcripts_json(const std::string& query, std::uint64_t max_results) = 0;
  // A private copy of what the readers of a session need, laid out as Claude
  // Code's "projects" folder (files with their times), handed to `use` and
  // removed after: the host's project folder holding the session, so that a
  // conversation continued after /clear is read across its transcripts. By
  // default only the session's own transcript.
  virtual Status<> with_claude_project_copy(const std::string& project_path, const std::string& session_id,
                                            const std::function<Status<>(const std::filesystem::path&)>& use);
};

// What a connected host offers.
struct RemoteHost {
  std::shared_ptr<RemoteSessionLibrary> sessions;
  std::shared_ptr<providers::RemoteProviderSessions> provider_sessions;
};

// The connected hosts, managed state (register_session_state).
class RemoteHosts final : public providers::HostSessions {
 public:
  void connect(const std::string& host_id, RemoteHost host);
  void disconnect(const std::string& host_id);
  // Null when the host is not connected. The object stays alive for the
  // caller even when the host disconnects meanwhile.
  std::shared_ptr<RemoteSessionLibrary> session_library(const std::string& host_id) const;
  std::shared_ptr<providers::RemoteProviderSessions> provider_sessions(const std::string& host_id) const override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, RemoteHost> hosts_;
};

inline constexpr const char* kRemoteNotConnected = "远程主机未连接";

// A new private folder for one copy of a host's files.
Result<std::filesystem::path> new_private_copy_folder(const char* prefix);

// The registry when the program manages one.
std::shared_ptr<RemoteHosts> remote_hosts(shell::AppHandle& app);
// The host's seams when the workspace names a connected host; null otherwise.
std::shared_ptr<RemoteSessionLibrary> remote_session_library(shell::AppHandle& app, const platform::WorkspaceRef& ws);
std::shared_ptr<providers::RemoteProviderSessions> remote_provider_sessions(shell::AppHandle& app,
                                                                            const platform::WorkspaceRef& ws);

}  // namespace brinvel::sessions
