#pragma once
// What memories give back to agents: the Markdown block placed into a new
// session's prompt, the file that hands it over, and the automatic memory a
// finished Claude Code session leaves behind.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "database/database.h"
#include "memories/store.h"
#include "sessions/analysis.h"

namespace brinvel::memories {

// The project's memories (and, for a recognised framework project, the
// deployment rules) as Markdown; empty when there is neither.
Result<std::string> build_memory_prompt(const db::Database& db, const std::string& project_path);

// Title and content of a session's automatic memory.
struct SummaryText {
  std::string title;
  std::string content;
};
SummaryText summary_memory_text(const sessions::SessionSummary& s, const std::string& session_title);

// Writes or refreshes the automatic memory of a finished Claude Code
// session; none (and nothing written) when its transcript is not found.
Result<std::optional<ProjectMemory>> auto_summarize_session(const db::Database& db, const std::string& project_path,
                                                            const std::string& session_id,
                                                            const std::string& session_title,
                                                            const std::string& claude_session_id);

// The per-user private folder memory files live in ("brinvel-memory"), 0700.
Result<std::filesystem::path> memory_folder();
// Writes the content to "memory-{session id}.txt" in the memory folder,
// replacing an earlier one, and answers its path. The id must be one plain
// name; the file is created new with mode 0600 and renamed into place.
Result<std::string> write_memory_prompt_file(const std::string& content, const std::string& session_id);

}  // namespace brinvel::memories
