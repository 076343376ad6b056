#pragma once
// Title and text rules the agents' providers share: a title is at most 80
// characters, one line, taken from what the agent recorded (a generated
// title, a summary, a session name) or else from the user's first prompt.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace brinvel::providers {

inline constexpr size_t kPreviewChars = 80;

// At most 80 characters: a longer text becomes its first 77 and "...".
std::string truncate_preview(std::string_view text);
std::optional<std::string> pick_summary_title(const Json& value, std::optional<std::string> fallback);
std::optional<std::string> first_message_preview(const Json& chat);
std::optional<std::string> acp_user_message_text(std::string_view lines);
std::optional<std::string> prompt_text_from_event(const Json& event);
std::string content_text_of(const Json& value);

// One rollout line of Codex: a title, a candidate prompt, or nothing.
struct CodexTitle {
  std::string text;
};
struct CodexCandidate {
  std::string text;
};
using CodexLineInfo = std::variant<std::monostate, CodexTitle, CodexCandidate>;
CodexLineInfo codex_session_info_from_lines(std::string_view line);
std::optional<std::string> codex_title_from_lines(std::string_view lines);
// Text that the agent put into the conversation itself (environment, instructions).
bool is_injected_context_block(std::string_view text);
// The lines of a text without image tag lines.
std::vector<std::string_view> non_image_lines(std::string_view text);
std::optional<std::string> codex_content_item_text(const Json& item);
// The text of a Codex message payload's content parts, joined by line breaks.
std::optional<std::string> codex_message_text(const Json& payload);

// Transcript-line rule (summary, first user message, AI title).
bool claude_title_from_line(std::string_view line, std::optional<std::string>& ai_title,
                            std::optional<std::string>& summary, std::optional<std::string>& first_user);
std::optional<std::string> transcript_lines_title(std::string_view lines);
std::optional<std::string> clean_title_text(const std::optional<std::string>& summary,
                                            const std::optional<std::string>& first_user,
                                            const std::optional<std::string>& ai_title);
std::optional<std::string> json_message_content(const Json& value);
std::optional<std::string> content_item_text(const Json& item);
// Removes every <system-reminder ...>...</system-reminder> block.
std::string strip_system_reminders(std::string_view text);

struct PiSessionInfo {
  std::optional<std::string> working_directory;
  std::optional<std::string> title;
  std::optional<std::string> created_at;
  // The messages the Pi reader shows (its branch), counted by the reader.
  std::uint32_t message_count = 0;
};
void parse_pi_session_lines(std::string_view line, PiSessionInfo& info, std::optional<std::string>& session_name,
                            std::optional<std::string>& first_user);
void apply_clean_title(PiSessionInfo& info, const std::optional<std::string>& session_name,
                       const std::optional<std::string>& first_user);
std::optional<std::string> message_content_text(const Json& message);
std::optional<std::string> text_item_text(const Json& item);
std::optional<std::string> format_datetime_local(std::string_view rfc3339);

struct AgyTranscriptEntry {
  std::int64_t step_index = 0;
  std::string type;
  std::string created_at;
  std::string content;
};
std::optional<AgyTranscriptEntry> parse_agy_transcript_entry(std::string_view line);
std::optional<std::string> antigravity_user_input_text(const std::vector<AgyTranscriptEntry>& entries);
std::string strip_user_request_tags(std::string_view text);

// The excerpt shown for a search hit: a text of at most 200 characters whole,
// else 50 characters either side of the match between "...".
std::string opencode_search_snippet(std::string_view text, std::string_view query);
// The same for a match already found: it starts at byte `byte_pos` of the
// text (where the folded query starts in the folded text) and is
// `query_chars` characters long. The text is counted only as far as needed.
std::string search_snippet_at(std::string_view text, size_t byte_pos, size_t query_chars);

}  // namespace brinvel::providers
