#pragma once
// The pieces of the session tools that are worth testing on their own: the
// excerpt around a hit, the transcript options and pages, and the check of a
// session reference's configuration directory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "mcp_tool/tool.h"
#include "sessions/records.h"

namespace brinvel::mcp_host {

namespace stdfs = std::filesystem;

// Whether a token sees a session of the library: a session of one of its
// workspaces, and only with the local library in its scope (a session's
// transcript is read from this computer's stores). A full scope sees all.
bool session_in_scope(const mcp_tool::TokenScope& scope, const sessions::Session& s);

// 40 bytes on each side of the first case-insensitive hit, on character
// boundaries, with "…" where the text is cut; none without a hit.
std::optional<std::string> snippet_around(const std::string& text, const std::string& lower_needle);

struct TranscriptOptions {
  std::uint64_t page = 1, page_size = 20, max_chars = 1500;
  std::optional<std::string> grep;  // lower-cased, untrimmed
};
// What a call asks of a transcript: the fields "page", "page_size",
// "max_chars" and "grep" the records of read_session_transcript and
// resolve_session_ref share.
struct TranscriptAsk {
  std::optional<std::uint32_t> page, page_size, max_chars;
  std::optional<std::string> grep;
};
// The options of what a call asks, with defaults and clamps: page at least
// 1, 1 to 100 messages a page, 100 to 8000 characters a message, a blank
// grep none.
TranscriptOptions transcript_options(const TranscriptAsk& ask);

// One message of a conversation as the session library reads it.
struct TranscriptMessage {
  std::string role;
  std::size_t i = 0;
  std::string text;
};
// Appends a message of the library's reading: the text trimmed, an empty one
// dropped, a person's turn ("human") named "user".
void add_transcript_message(std::vector<TranscriptMessage>& out, std::string_view role, std::string_view text);

struct TranscriptPage {
  std::size_t total = 0, matched = 0;
  bool has_more = false;
  Json messages = Json::array();
};
TranscriptPage build_transcript_page(const std::vector<TranscriptMessage>& all, const TranscriptOptions& options);

// The configuration directory a reference of another instance names, when it
// may be read: absolute, no "..", inside the home directory (not the home
// itself) after canonicalisation, last component ".claude*", ".codex*" or
// ".gemini*". The canonical path; none when refused.
std::optional<stdfs::path> checked_config_dir(const std::string& cfg);

}  // namespace brinvel::mcp_host
