#pragma once
// Sessions as documents: Markdown of a transcript or of a whole conversation
// across /clear, a temporary Markdown file, and a self-contained HTML page.
// Also the text routines the pages are made of.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "database/interface_language.h"
#include "providers/registry.h"
#include "sessions/archive.h"

namespace brinvel::sessions {

// "&", "<", ">" and the double quote as entities; the apostrophe stays.
std::string html_escape(std::string_view text);
// Terminal colour sequences and Claude Code's command tags removed, runs of
// line feeds cut to two, trimmed.
std::string render_command_tags(std::string_view content);
// Fenced code blocks and inline code; everything else escaped as it is.
std::string markdown_to_html(std::string_view text);
// An RFC 3339 time shown in the local zone as "%Y-%m-%d %H:%M:%S"; the
// export names the zone once, beside its own time.
std::string parse_timestamp_to_local(std::string_view timestamp);

// One message of a document: a user turn when the role is "human".
struct DocMessage {
  std::string role;
  std::string content;
  std::optional<std::string> timestamp;
};

enum class MarkdownKind { Plain, Full, Compressed };
struct MarkdownHeader {
  std::string title;
  std::string project_path;
  std::string session_id;
  std::vector<std::string> chain;  // Full and Compressed
  std::string source;              // Full and Compressed
  std::string export_time;         // "%Y年%m月%d日 %H:%M:%S", or "%Y-%m-%d %H:%M:%S" in English
  // The reader's language: the labels, counts and tool line.
  db::Language language = db::Language::Chinese;
};
std::string render_markdown(MarkdownKind kind, const MarkdownHeader& header, const std::vector<DocMessage>& messages);

struct HtmlPage {
  std::string title;
  std::string project_path;
  std::string session_ref;
  std::string export_time;  // "%Y-%m-%d %H:%M:%S"
  // Label of the non-user cards ("Assistant", or the agent's display name).
  std::string assistant_label = "Assistant";
  // System messages mentioning /clear become dividers rather than cards.
  bool clear_dividers = true;
  db::Language language = db::Language::Chinese;
};
std::string render_html(const HtmlPage& page, const std::vector<DocMessage>& messages);
// Fills {title}, {project}, {count}, {time}, {user_count} and
// {assistant_count} in one pass: text that is put in is never searched again.
std::string fill_placeholders(std::string_view tmpl, const std::vector<std::pair<std::string, std::string>>& values);

// The temporary file name: the title with every character that is neither a
// letter, a digit nor "-" made "_", cut to whole characters so that the whole
// name stays within the file system's 255-byte limit, then "_" and the time.
std::string temp_export_stem(std::string_view title, std::string_view time_text);
// Writes a new file in the private "brinvel-compress" folder of the temporary
// directory; a name taken already gets "_2", "_3"... so that every caller's
// path keeps its own export.
Result<std::string> write_temp_markdown(std::string_view title, std::string_view markdown);
// Creates or replaces an export file chosen by the user ("写入文件失败: {}").
Status<> write_export_file(const std::string& path, std::string_view bytes);

// Commands of Claude Code sessions. Each document is made in `language`, its
// reader's (the interface's); the Chinese document is the program's own.
Status<> export_session_markdown(const std::string& project_path, const std::string& session_id,
                                            const std::string& title, const std::string& save_path,
    db::Language language = db::Language::Chinese);
// The same documents of messages read elsewhere (a host's transcript): one
// transcript's Markdown, or its HTML page.
Status<> write_messages_markdown(const std::vector<SessionMessage>& messages, const std::string& project_path,
                                 const std::string& session_id, const std::string& title,
                                 const std::string& save_path,
    db::Language language = db::Language::Chinese);
Status<> write_messages_html(const std::vector<SessionMessage>& messages, const std::string& project_path,
                             const std::string& session_id, const std::string& title, const std::string& save_path,
    db::Language language = db::Language::Chinese);
struct ExportFullResult {
  std::string source;
  std::uint64_t message_count = 0;
  static constexpr auto fields = std::make_tuple(field("source", &ExportFullResult::source),
                                                 field("message_count", &ExportFullResult::message_count));
};
// The full Markdown of one transcript's messages (a chain of one session).
Result<ExportFullResult> write_messages_markdown_full(const std::vector<SessionMessage>& messages,
                                                      const std::string& project_path, const std::string& session_id,
                                                      const std::string& title, const std::string& save_path,
    db::Language language = db::Language::Chinese);
Result<ExportFullResult> export_session_markdown_full(const db::Database& db,
                                                                   const std::string& project_path,
                                                                   const std::string& session_id,
                                                                   const std::string& title,
                                                                   const std::string& save_path,
    db::Language language = db::Language::Chinese);
Result<std::string> export_session_markdown_temp(const db::Database& db, const std::string& project_path,
                                                              const std::string& session_id, const std::string& title,
    db::Language language = db::Language::Chinese);
Status<> export_session_html(const db::Database& db, const std::string& project_path,
                                        const std::string& session_id, const std::string& title,
                                        const std::string& save_path,
    db::Language language = db::Language::Chinese);

// Commands of any agent, through its provider.
Status<> export_provider_html(const providers::ProviderRegistry& registry, const std::string& provider_id,
                                         const std::string& session_ref, const std::string& project_path,
                                         const std::string& title, const std::string& save_path,
    db::Language language = db::Language::Chinese);
// The same documents of messages read elsewhere (a host's session).
Status<> write_provider_html(const providers::ProviderRegistry& registry, const std::string& provider_id,
                             const std::vector<providers::CliMessage>& messages, const std::string& session_ref,
                             const std::string& project_path, const std::string& title, const std::string& save_path,
    db::Language language = db::Language::Chinese);
Result<std::string> write_provider_markdown_temp(const providers::ProviderRegistry& registry,
                                                 const std::string& provider_id,
                                                 const std::vector<providers::CliMessage>& messages,
                                                 const std::string& session_ref, const std::string& project_path,
                                                 const std::string& title,
    db::Language language = db::Language::Chinese);
Result<std::string> export_provider_markdown_temp(const providers::ProviderRegistry& registry,
                                                               const std::string& provider_id,
                                                               const std::string& session_ref,
                                                               const std::string& project_path,
                                                               const std::string& title,
    db::Language language = db::Language::Chinese);

}  // namespace brinvel::sessions
