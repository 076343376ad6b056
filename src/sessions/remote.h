#pragma once
// The seam to sessions on SSH hosts. The SSH subsystem registers an
// implementation as managed state; until it does, every remote branch of the
// session commands behaves as for a host that is not connected.
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "providers/types.h"
#include "sessions/claude_sessions.h"

namespace brinvel::sessions {

class RemoteSessionLibrary {
 public:
  virtual ~RemoteSessionLibrary() = default;
  // The pool holds a live connection for the host.
  virtual bool is_connected(const std::string& host_id) = 0;
  // Transcripts under $HOME/.claude/projects on the host.
  virtual Result<std::vector<ClaudeSession>, std::string> list_claude_sessions(const std::string& host_id) = 0;
  virtual Result<bool, std::string> claude_session_exists(const std::string& host_id, const std::string& project_path,
                                                          const std::string& session_id) = 0;
  virtual Result<std::optional<std::string>, std::string> claude_session_title(const std::string& host_id,
                                                                               const std::string& session_id) = 0;
  // The text of the transcript of a project's session on the host.
  virtual Result<std::string, std::string> read_claude_transcript(const std::string& host_id,
                                                                  const std::string& project_path,
                                                                  const std::string& session_id) = 0;
  virtual Status<std::string> delete_claude_session_file(const std::string& host_id,
                                                         const std::string& session_id) = 0;
  // One agent's sessions in the host's store (the remote agent-store scan).
  virtual Result<std::vector<providers::CliSession>, std::string> scan_agent_sessions(
      const std::string& host_id, const std::string& provider_id, const std::vector<std::string>& project_hints) = 0;
  // Adds the host's Claude Code transcripts the session list does not know yet.
  virtual Result<std::uint64_t, std::string> sync_remote_sessions(const std::string& host_id) = 0;
};

inline constexpr const char* kRemoteNotConnected = "远程主机未连接";

}  // namespace brinvel::sessions
