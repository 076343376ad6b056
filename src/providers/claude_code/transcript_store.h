#pragma once
// Claude Code's transcript store: "projects/<encoded project>/<session>.jsonl"
// under its configuration directory. Finding a session's file, the active
// branch of a rewound conversation, messages with saved images, first prompts
// and the titles Claude Code records.
#include <array>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "providers/record_kinds.h"

namespace brinvel::providers::claude {

namespace stdfs = std::filesystem;

// Claude Code's directory (agents::claude_config_dir), failing when it does not exist.
Result<stdfs::path> claude_config_dir_checked();

// Every character that is not an ASCII letter or digit becomes one "-".
std::string encode_claude_project_dir(std::string_view project_path);

// The session's transcript: the project's own folder first, else the first
// folder holding the file.
Result<std::optional<stdfs::path>> find_session_jsonl(const stdfs::path& projects_dir,
                                                                   std::string_view project_path,
                                                                   std::string_view session_id);
// The project's folder; none when only ambiguous near matches exist.
std::optional<stdfs::path> find_project_dir(const stdfs::path& projects_dir, std::string_view project_path);
Result<std::vector<Json>> find_claude_session_jsonl(const stdfs::path& config_dir,
                                                                 std::string_view project_path,
                                                                 std::string_view session_id);
Result<std::vector<Json>> locate_claude_session_jsonl(std::string_view project_path,
                                                                   std::string_view session_id);

struct SessionIndexEntry {
  std::string timestamp;
  std::optional<std::string> parent_uuid;
  bool is_message = false;
  std::optional<std::string> prompt;
};

struct SessionIndex {
  std::vector<std::string> order;
  std::optional<std::string> leaf_uuid;
  std::optional<std::string> session_id;
  std::unordered_map<std::string, SessionIndexEntry> entries;
};

using ActiveChain = std::optional<std::unordered_set<std::string>>;

SessionIndex parse_claude_jsonl_line(const std::vector<std::string>& lines);
SessionIndex parse_claude_jsonl_reader(std::istream& in, bool collect_prompts);
// Absent when the file has no abandoned branch (every line is kept).
ActiveChain build_session_chain(const SessionIndex& index);
std::vector<std::string> chain_path_from_leaf(const SessionIndex& index, const std::string& uuid);

struct SessionMessagePart {
  // "text" or "image"
  std::string kind;
  std::string text;
  std::string path;
  std::string media_type;
};

struct SessionMessage {
  std::string role;
  std::string content;
  std::optional<std::string> timestamp;
  std::optional<std::vector<SessionMessagePart>> parts;
  // A reply's tokens as its record states them (not written by to_json).
  std::optional<std::array<std::uint64_t, 4>> usage;  // input, output, cache creation, cache read
};
Json to_json(const SessionMessage& m);

// Claude Code's transcript, kind by kind: what the readers read (the
// conversation, the compaction, the agent's own failures, the titles and the
// active branch) and what is its bookkeeping. A record's kind is its type, a
// system record's with its subtype ("system/api_error").
const RecordLayout& transcript_layout();
// The kinds the readers of the conversation and of the spend go by, spelled
// once for the layout and every reader: the agent's reply (its lines carry
// the reply's usage), the user's turn as two releases named it, the record
// of a model call made outside the conversation (a compaction's), and the
// agent's own count of the session's spend.
inline constexpr std::string_view kReplyKind = "assistant";
inline constexpr std::string_view kUserKind = "user";
inline constexpr std::string_view kHumanKind = "human";
inline constexpr std::string_view kModelCallKind = "attachment/model_call";
inline constexpr std::string_view kAgentCountKind = "cost-state";
// Whether records of the kind are the user's or the agent's turns.
inline bool is_message_kind(std::string_view kind) {
  return kind == kUserKind || kind == kHumanKind || kind == kReplyKind;
}
std::string record_kind(const Json& record);
// The kind of a record of `type`, refined by `subtype` where the layout
// tells records of the type apart by it (a system record's).
std::string record_kind_of(std::string_view type, std::optional<std::string_view> subtype);
// The kind a record's usage counts under: its kind, an attachment's refined
// by what it attaches (kModelCallKind).
std::string usage_kind(const Json& record);
// The key every line of one reply shares: its message id and request
// (`requestId`, else the `requestRef` written when the endpoint sent none);
// empty without a message id.
std::string reply_key(std::optional<std::string_view> message_id, std::optional<std::string_view> request_id,
                      std::optional<std::string_view> request_ref);
// What an error record of the agent says went wrong: a failed request
// ("system/api_error") or the reply Claude Code writes in place of one that
// never came. None for any other record.
std::optional<std::string> failure_of(const Json& record);
// The role of a failure in what the readers give.
inline constexpr std::string_view kFailureRole = "error";

// The transcript as the library shows it: the active branch's messages, a
// separator where Claude Code compacted it, the agent's failures, and at the
// end what was passed over (lines too long, records of kinds the layout does
// not name).
Result<std::vector<SessionMessage>> read_claude_chain_messages(const stdfs::path& transcript);
// The same messages from the lines of a transcript read elsewhere (a host's).
std::vector<SessionMessage> chain_messages_from_lines(const std::vector<std::string>& lines);
// The same messages from records already parsed.
std::vector<SessionMessage> chain_messages_from_records(const std::vector<Json>& records);
// The same, with the records of kinds the layout does not name counted into
// `tally` instead of said at the end.
std::vector<SessionMessage> chain_messages_tallied(const std::vector<Json>& records, RecordTally& tally);
// How many user and assistant messages the library's reader shows of a
// transcript: user records that hold no tool result, are no prompt Claude
// Code injected or the user interrupted, and are not the /clear command (a
// separator stands for it), and assistant records with a body. A listing
// counts them without reading every record: the block scanner hands over
// only lines naming a user or an assistant, and a light reading settles
// most of those (a request blob or a tool result is never parsed whole).
// Branches a rewind abandoned count as written.
bool counted_message(const Json& record);
std::uint32_t count_messages_in_lines(std::string_view lines);
// The messages counted, and the lines over the reader's bound passed over
// uncounted (JsonlReader::kMaxLineBytes; `max_line` another bound).
struct TranscriptCount {
  std::uint32_t messages = 0;
  std::uint32_t skipped_lines = 0;
};
// The note a reader's answer ends with when it passed over `n` lines too long to read.
std::string skipped_lines_note(std::uint64_t n);
// None when the file cannot be read.
std::optional<TranscriptCount> count_transcript_messages(const stdfs::path& transcript,
                                                         std::optional<size_t> max_line = std::nullopt);
// The same, kept per file while its size and modification time stay as they
// were: a listing asks again for every transcript each time it is shown.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0, mtime_nsec = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
std::optional<TranscriptCount> cached_transcript_message_count(const stdfs::path& transcript, const FileStamp& stamp);
// How many files the count above keeps figures for. Figures of files that are
// gone (a host's transcripts read through a private copy, removed after) are
// dropped once the table has doubled since it was last swept.
std::size_t kept_transcript_message_counts();
// Saves the record's base64 images to the private image folder; present only
// when at least one image was saved.
std::optional<std::vector<SessionMessagePart>> extract_claude_message_blocks(const Json& record);
// The folder images are saved to.
Result<stdfs::path> chat_images_dir();
// One image of a conversation (its bytes and declared media type) saved
// there under a name of its content, as an image part; none when it cannot
// be written. Every agent's reader gives its images this way.
std::optional<SessionMessagePart> save_chat_image(const std::string& bytes, const std::string& media_type);
// The same for an image given as a "data:<type>;base64,<bytes>" address
// (how Codex and OpenCode keep an attached image); none for any other
// address or bytes that do not decode.
std::optional<SessionMessagePart> save_chat_image_url(std::string_view data_url);

// The body text of a record: text blocks, tool uses and tool results.
std::optional<std::string> claude_message_content(const Json& record);
bool holds_tool_result(const Json& record);
// User records that are not the user's words: what Claude Code itself
// injected (meta records, a compaction's summary, a finished sub-agent's
// notification and any other record whose origin is not a human, a local
// command's output), prompts the user interrupted, and the commands a
// separator stands for (/clear, /compact). The reader, the chat history and
// the listing counts leave all of them out.
bool is_skipped_prompt(const Json& record);
// What stands in a conversation where Claude Code compacted it.
inline constexpr std::string_view kCompactionSeparator = "── 对话已压缩 /compact ──";

std::string command_tag_title(std::string_view text);
std::optional<std::string> first_user_prompt_text(const Json& record, bool& caveat);
Result<std::optional<std::string>> first_user_prompt_of_file(const stdfs::path& transcript);

struct SessionTitles {
  std::optional<std::string> custom_title;
  std::optional<std::string> ai_title;
  std::optional<std::string> summary;
};
SessionTitles session_title_from_entry(std::string_view lines);

bool contains_cjk(std::string_view text);

// What the head of a transcript says: working directory, a title of at most
// 60 characters, and whether a real user message occurs.
struct SessionHead {
  std::optional<std::string> cwd;
  std::optional<std::string> title;
  bool has_user_message = false;
  // The first record's own time ("timestamp"), so a conversation is dated by
  // what it says rather than by when its file was last copied or touched.
  std::optional<std::string> first_timestamp;
};
SessionHead scan_claude_session_head(std::string_view head);
// The "timestamp" of the last record in `tail` (the end of a transcript) that
// has one. Unless the tail is the whole file, its first line may be cut by the
// read and is skipped.
std::optional<std::string> last_timestamp_in_tail(std::string_view tail, bool whole_file);
// Whether a record carries a non-empty text "timestamp", the records Claude
// Code dates a transcript by.
bool has_timestamp_text(const Json& record);
// Whether a dated record also names the first session of the process that
// wrote it ("session_id" beside the transcript's own "sessionId").
bool names_its_process(const Json& record);
// message.content, else content, else message as text; text blocks joined by blanks.
std::optional<std::string> message_content_text_of(const Json& record);
std::vector<std::string> text_block_texts(const Json& blocks);
// Backslashes to "/", trailing "/" removed, lower case.
std::string normalize_slashes(std::string_view path);

// The files of a session's model calls beside its own transcript: the
// transcripts of the sub-agents it started (Claude Code's Agent tool),
// "<session>/subagents/*.jsonl", and the records of the calls Claude Code
// made for it outside the conversation (a compaction's),
// "<session>/subagents/<kind>/*.jsonl.record".
std::vector<stdfs::path> subagent_transcripts(const stdfs::path& session_transcript);

// Token totals of one session's transcript; none when no transcript is found.
struct UsageSummary {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  double cost_usd = 0;
};
Result<std::optional<UsageSummary>> scan_claude_jsonl_usage(std::string_view project_path,
                                                                         std::string_view session_id);
// What one file's records used, by the kind that carried it (the layout's
// usage kinds only), each reply once: its lines share a key (reply_key) and
// its figures are the largest its lines give (an older stream wrote a smaller
// output count on its first lines). None when the file cannot be read.
std::optional<std::map<std::string, UsageSummary>> transcript_usage_by_kind(const stdfs::path& file);

}  // namespace brinvel::providers::claude
