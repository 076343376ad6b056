#pragma once
// The reading of a session JSON export file (one session, or every session of
// a project folder) into the rows and transcripts an import writes; apart from
// the writing so that the reading of an outside file can be tested and fuzzed.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace brinvel::sessions {

struct ImportedSession {
  std::string title;
  std::optional<std::string> project_path;
  std::string provider_id;
  std::optional<std::string> cli_args;
  std::optional<std::string> color;
  // The Claude Code transcript to write, one JSON line per message (a message
  // that cannot be written as JSON is left out); present when the session has
  // a project and at least one message.
  std::optional<std::string> transcript;
};

// Every session of the file's text, in the file's order: the "sessions"
// array of a folder export, else the text itself as one session. A project
// given by the caller replaces each session's own. Fails only on text that
// is not JSON: "解析 JSON 失败: {parser message}".
Result<std::vector<ImportedSession>> parse_session_export(std::string_view text,
                                                          const std::optional<std::string>& target_project_path);

}  // namespace brinvel::sessions
