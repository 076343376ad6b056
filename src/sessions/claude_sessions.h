#pragma once
// Claude Code sessions of this machine: listing and reading transcripts, the
// block-structured chat history, the title, the prompts, the session recorder
// log, and the maintenance of transcripts (resume pointer, thinking blocks,
// chain leaf, project trust). Remote workspaces reach a host's sessions through
// a SessionSource (sessions/source.h) instead.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "sessions/archive.h"

namespace brinvel::sessions {

// The Claude Code configuration directory when it exists, else
// "未找到 {} 目录，请确认已安装 Claude Code CLI".
Result<stdfs::path> require_claude_home();

Result<bool> check_claude_session_exists_local(const std::string& project_path,
                                                            const std::string& session_id);

Result<std::vector<SessionMessage>> list_session_prompts(const std::string& project_path,
                                                                      const std::string& session_id,
                                                                      std::optional<std::uint64_t> limit);
Result<std::vector<SessionMessage>> read_session_messages_local(const db::Database& db,
                                                                             const std::string& project_path,
                                                                             const std::string& session_id);
// The same over a folder laid out as Claude Code's "projects" (a private
// copy of a host's), following /clear as on this machine.
Result<std::vector<SessionMessage>> read_session_messages_in(const db::Database& db, const stdfs::path& projects,
                                                             const std::string& project_path,
                                                             const std::string& session_id);
// The same conversation, empty when nothing of it is left (no transcript, no
// archive, not even Claude Code's directory) where read_session_messages_local fails.
Result<std::vector<SessionMessage>> read_conversation_local(const db::Database& db, const std::string& project_path,
                                                            const std::string& session_id);
Result<std::optional<std::string>> get_claude_session_title_local(const std::string& project_path,
                                                                               const std::string& session_id);
// The title rule over the last 64 KiB of a transcript: its own custom title,
// else its AI title or summary (a prompt in CJK text wins over a title
// without), else the first user prompt, asked for only when needed.
Result<std::optional<std::string>> claude_title_from(
    std::string_view tail, const std::function<Result<std::optional<std::string>>()>& first_prompt);

// The chat history: messages made of text, thinking, tool-call and tool-result blocks.
struct ChatHistoryMessage {
  std::string role;
  std::optional<std::string> timestamp;
  Json blocks = Json::array();
  std::optional<std::vector<providers::claude::SessionMessagePart>> parts;
};
Json to_json(const ChatHistoryMessage& m);
Json to_json(const std::vector<ChatHistoryMessage>& list);

inline constexpr std::size_t kToolResultCharLimit = 20000;
Json chat_history_blocks_from_content(const Json& content);
// The chat-history construction over the lines of one transcript.
std::vector<ChatHistoryMessage> chat_history_from_lines(const std::vector<std::string>& lines);
// The same, with the records of kinds the layout does not name counted into
// `tally` instead of said at the end (a chain says them once).
std::vector<ChatHistoryMessage> chat_history_tallied(const std::vector<std::string>& lines,
                                                     providers::RecordTally& tally);
Result<std::vector<ChatHistoryMessage>> read_chat_history_blocks_local(const db::Database& db,
                                                                                    const std::string& project_path,
                                                                                    const std::string& session_id);

Result<std::vector<ChatHistoryMessage>> read_chat_history_blocks_in(const db::Database& db, const stdfs::path& projects,
                                                                    const std::string& project_path,
                                                                    const std::string& session_id);

// The session recorder log written by Claude Code's SessionStart hook.
inline constexpr const char* kRecorderFileName = ".brinvel-claude-sessions.jsonl";
Result<std::optional<std::string>> get_latest_claude_session_id(
    const db::Database& db, const std::string& app_session_id,
    const std::optional<std::vector<std::string>>& exclude, const std::optional<std::string>& workspace_id,
    const std::optional<std::string>& project_path);
Status<> record_claude_chat_session_binding(const std::string& app_session_id,
                                                       const std::string& claude_session_id,
                                                       const std::string& project_path);
Result<std::string> get_claude_home_dir();
// The version of the `claude` program found on the enhanced PATH.
Result<std::string> detect_claude_version();

// Maintenance of this machine's transcripts.
Result<std::optional<std::string>> realign_claude_session_leaf(const std::string& project_path,
                                                                           const std::string& session_id);
Result<std::optional<std::string>> detect_active_claude_session(
    const std::string& project_path, const std::string& expected_session_id, std::int64_t since_ms,
    const std::vector<std::string>& exclude_ids);
Result<std::uint32_t> clean_claude_session_thinking(const std::string& project_path,
                                                                 const std::string& session_id);
Status<> ensure_claude_project_trusted(const std::string& project_path);
Result<std::optional<std::string>> resolve_claude_session_chain_leaf(const std::string& project_path,
                                                                                 const std::string& session_id);

// Replaces a transcript by new content through a temporary file, after a
// backup, only when the transcript still has the size and modification time
// it had when it was read (else the rewrite is computed again from the new
// content, up to three times). `rewrite` returns the new content, or none
// when nothing changes.
struct RewriteOutcome {
  bool rewritten = false;
  std::uint32_t changes = 0;
};
Result<RewriteOutcome> rewrite_transcript(
    const stdfs::path& transcript, const stdfs::path& backup,
    const std::function<std::optional<std::pair<std::string, std::uint32_t>>(const std::string&)>& rewrite);

}  // namespace brinvel::sessions
