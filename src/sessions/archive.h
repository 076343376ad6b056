#pragma once
// The message archive and the /clear chains of Claude Code conversations.
// After /clear a conversation goes on in a new transcript; the chain links the
// transcripts oldest first, and every transcript read is mirrored into
// `message_archive` so that its messages outlive the file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "database/interface_language.h"
#include "providers/claude_code/clear_chains.h"
#include "providers/claude_code/transcript_store.h"

namespace brinvel::sessions {

namespace stdfs = std::filesystem;
using providers::claude::SessionMessage;

inline constexpr const char* kClaudeLogTarget = "brinvel_lib::services::claude_sessions";
inline constexpr int kChainHopLimit = providers::claude::kClearChainHopLimit;

// SipHash-1-3 with both keys 0 of role, 0xFF, content, 0xFF; 16 hex digits.
std::string content_hash(std::string_view role, std::string_view content);
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

struct ArchivedMessage {
  std::int64_t message_index = 0;
  std::string role;
  std::string content;
  std::optional<std::string> timestamp;
  std::string content_hash;
  static constexpr auto fields = std::make_tuple(
      field("message_index", &ArchivedMessage::message_index), field("role", &ArchivedMessage::role),
      field("content", &ArchivedMessage::content), field("timestamp", &ArchivedMessage::timestamp),
      field("content_hash", &ArchivedMessage::content_hash));
};

// Mirrors the messages into the archive position by position; an empty list
// changes nothing. Failures are logged, never returned.
void archive_session_messages(const db::Database& db, const std::string& session_id, const std::string& project_path,
                              const std::vector<SessionMessage>& messages);
Result<std::vector<ArchivedMessage>> load_archived_messages(const db::Database& db, const std::string& session_id);
std::vector<SessionMessage> archived_as_messages(const std::vector<ArchivedMessage>& rows);

// The ids of the conversation the session belongs to, oldest first. Archives
// every transcript it reads and re-points the workbench session to the newest.
Result<std::vector<std::string>> resolve_clear_chain(const db::Database& db,
                                                                  const stdfs::path& projects_dir,
                                                                  const std::string& project_path,
                                                                  const std::string& session_id);
struct ChainMessages {
  std::vector<SessionMessage> messages;
  std::string summary;
};
// Each session's messages from its transcript, else from the archive, with a
// separator before every later session; empty when nothing is left anywhere.
// The separators and the summary are in `language` (a document's reader's).
ChainMessages gather_chain_messages(const db::Database& db, const std::vector<std::string>& chain,
                                    const stdfs::path& projects_dir, const std::string& project_path,
                                    db::Language language = db::Language::Chinese);
// The same, failing when nothing is left anywhere.
Result<ChainMessages> collect_chain_messages(const db::Database& db, const std::vector<std::string>& chain,
                                                          const stdfs::path& projects_dir,
                                                          const std::string& project_path,
                                                          db::Language language = db::Language::Chinese);
// The newest existing transcript of the session's chain.
Result<stdfs::path> find_chain_transcript(const db::Database& db, const stdfs::path& projects_dir,
                                                       const std::string& project_path, const std::string& session_id);

struct ArchiveInfo {
  std::uint32_t archived_count = 0;
  bool has_archive = false;
  static constexpr auto fields = std::make_tuple(field("archived_count", &ArchiveInfo::archived_count),
                                                 field("has_archive", &ArchiveInfo::has_archive));
};
Result<ArchiveInfo> get_archive_info(const db::Database& db, const std::string& session_id);

std::string clear_separator_text(std::size_t position, db::Language language = db::Language::Chinese);

}  // namespace brinvel::sessions
