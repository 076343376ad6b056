#pragma once
// Where a call finds Claude Code sessions: this machine's store or a host's.
// A command picks its source once from the workspace it was given; the
// source then answers every question of the session library the way its
// place allows (a host's transcripts are never rewritten from here, a host
// that is not connected lists nothing).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "database/database.h"
#include "platform/workspace.h"
#include "providers/registry.h"
#include "sessions/claude_sessions.h"
#include "sessions/discovery.h"
#include "sessions/records.h"
#include "sessions/remote.h"

namespace brinvel::sessions {

class SessionSource {
 public:
  virtual ~SessionSource() = default;
  virtual Result<std::optional<std::string>> claude_session_title(const std::string& project_path,
                                                                  const std::string& session_id) = 0;
  virtual Result<bool> claude_session_exists(const std::string& project_path, const std::string& session_id) = 0;
  virtual Result<std::vector<SessionMessage>> read_session_messages(const db::Database& db,
                                                                    const std::string& project_path,
                                                                    const std::string& session_id) = 0;
  virtual Result<std::vector<ChatHistoryMessage>> read_chat_history_blocks(const db::Database& db,
                                                                           const std::string& project_path,
                                                                           const std::string& session_id) = 0;
  virtual Result<std::uint32_t> clean_claude_session_thinking(const std::string& project_path,
                                                              const std::string& session_id) = 0;
  virtual Result<std::optional<std::string>> realign_claude_session_leaf(const std::string& project_path,
                                                                         const std::string& session_id) = 0;
  virtual Result<std::optional<std::string>> detect_active_claude_session(
      const std::string& project_path, const std::string& expected_session_id, std::int64_t since_ms,
      const std::vector<std::string>& exclude_ids) = 0;
  virtual Result<std::optional<std::string>> resolve_claude_session_chain_leaf(const std::string& project_path,
                                                                               const std::string& session_id) = 0;
  virtual Result<DiscoverResult> discover_external_sessions(const db::Database& db,
                                                            const providers::ProviderRegistry& registry,
                                                            const std::optional<std::string>& provider_id) = 0;
};

// The source of a workspace; `library` is the host's seam when the host is connected.
std::unique_ptr<SessionSource> session_source(const platform::WorkspaceRef& workspace,
                                              std::shared_ptr<RemoteSessionLibrary> library);
// The same, finding the host's seam in the program's registry.
std::unique_ptr<SessionSource> session_source(shell::AppHandle& app, const platform::WorkspaceRef& workspace);

// Adds the host's Claude Code transcripts the session list does not know yet.
Result<std::uint64_t> sync_remote_sessions(shell::AppHandle& app, const std::string& host_id);

// The lines of a transcript text as the local reader splits a file.
std::vector<std::string> transcript_lines(const std::string& body);

// Removes a row for good. A Claude session of a host loses its transcript on
// the host first; when the host is not connected the row stays and the
// answer says why. True when a row was removed.
Result<bool> permanently_delete_session(shell::AppHandle& app, const db::Database& db, const std::string& id);
inline constexpr const char* kRemoteDeleteNeedsHost =
    "远程主机未连接，无法彻底删除（需同步删除远端会话历史）；请先连接主机后再删除";
// Empties the trash; sessions whose host history cannot be removed stay. The number removed.
Result<std::uint64_t> empty_trash(shell::AppHandle& app, const db::Database& db);

}  // namespace brinvel::sessions
