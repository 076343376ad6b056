#pragma once
// Helpers the agents' session stores share: project-path forms, times in the
// agents' files as local-time texts, precise file times, excerpts of search
// hits, sorted-key JSON lines, fresh ids, and the copying and publishing of
// cloned sessions so that a clone appears whole or not at all.
#include <cstdint>
#include <ctime>
#include <functional>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "database/interface_language.h"
#include "providers/types.h"

namespace brinvel::providers {

// Trimmed, "\" as "/", trailing "/" removed (not from "/" or a drive root "C:/"); case kept.
std::string normalize_project_path(std::string_view path);
// Backslashes as "/" and every trailing "/" removed; case kept.
std::string strip_trailing_slashes(std::string_view path);
bool is_blank(std::string_view s);
// A session id that may name a file or folder of an agent's store: not empty,
// only ASCII letters, digits, '-' and '_'. Anything else ("..", separators,
// NUL, absolute paths) could lead outside the store, so it is never looked up.
bool is_safe_session_id(std::string_view id);
// The error a command gives for an id that fails the check above.
AppError unsafe_session_id_error(std::string_view id);
// A directory (following links); false for anything else and on errors.
bool is_dir(const std::filesystem::path& p);
// A file name without its ".jsonl" endings.
std::string strip_jsonl_suffix(std::string name);

// The first non-empty text among the working-directory members of `info`,
// else of the value itself.
std::optional<std::string> session_cwd_from_info(const Json& value);
// The first member that gives a time: an RFC 3339 text (kept as it is when
// it does not parse) or an integer of seconds (milliseconds above 10^12).
std::string timestamp_text_from_keys(const Json& value, std::initializer_list<const char*> keys);
// "%Y-%m-%d %H:%M:%S" in local time; empty when out of range.
std::string local_time_from_epoch_seconds(std::int64_t secs);
std::string format_timestamp_ms(std::int64_t ms);
// A file time as local time; empty when there is none.
std::string local_time_text(std::optional<std::time_t> t);
// A record's RFC 3339 time in the local-time form every row naming a session
// gives its times in; none when it does not parse.
std::optional<std::string> local_time_of_record(std::optional<std::string_view> stamp);
// An integer JSON value of milliseconds as local time; none for anything else.
std::optional<std::string> local_time_from_ms_value(const Json& v);
// The unsigned integer member of an object, or none.
std::optional<std::uint64_t> uint_member(const Json& v, const char* key);

// A file's modification time to the nanosecond; none when it cannot be read.
struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};
std::optional<FileTime> file_mtime(const std::filesystem::path& p);

// The excerpt of a search hit: 60 bytes of context either side of the
// needle (moved to character boundaries), line breaks flattened, "..." where
// the text was cut; the first 120 characters when the needle is not found.
std::string search_excerpt(std::string_view text, std::string_view lower_needle);

// A JSON value as compact text with object members in sorted key order;
// none when the value holds text that cannot be written.
std::optional<std::string> sorted_compact_json(std::string_view json_text, const std::function<void(nlohmann::json&)>& edit = {});

// Copies a directory tree. Directories are recreated and regular files
// copied; a symbolic link is recreated as a link (never followed), and other
// special files (pipes, sockets, devices) are skipped.
Status<> copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves a fully written staging directory to its final name; fails without
// touching anything when the name is already taken.
Status<> publish_dir(const std::filesystem::path& staging, const std::filesystem::path& target);

// Sessions ordered by their update time, newest first; equal times keep their order.
void sort_newest_first(std::vector<CliSession>& sessions);

// The opening of an exported conversation: the title, then a quoted block
// with the project path, the session id and the number of messages, labelled
// in the reader's language.
std::string markdown_export_head(const std::string& title, const std::string& project, const std::string& sid,
                                 std::size_t message_count,
                                 db::Language language = db::Language::Chinese);
// One "### 👨💻 User" or "### 🤖 <assistant>" section per message.
void append_markdown_icon_turns(std::string& md, const std::vector<CliMessage>& msgs, std::string_view assistant);
// One "## 用户" or "## <assistant>" section per message, with its time in
// full-width brackets when it has one.
void append_markdown_labelled_turns(std::string& md, const std::vector<CliMessage>& msgs, std::string_view assistant);

// Writes a copy of a JSON-lines session file to `target` with every record
// passed through `edit` and written in sorted key order (a record that cannot
// be rewritten is kept as it is); blank lines are dropped. The copy appears
// under its final name only once it is complete. A line longer than the
// readers' bound (`max_line`, none: JsonlReader::kMaxLineBytes) cannot be
// read whole to be written back: the rewrite then refuses, writing nothing.
Status<> write_rewritten_jsonl(const std::filesystem::path& source, const std::filesystem::path& target,
                               const std::function<void(nlohmann::json&)>& edit,
                               std::optional<std::size_t> max_line = std::nullopt);

// The id that `id_of` reads from the name of the most recently modified
// ".jsonl" file of a folder; none when there is none or the folder cannot be read.
std::optional<std::string> newest_jsonl_session_id(
    const std::filesystem::path& folder, const std::function<std::optional<std::string>(const std::string&)>& id_of);

// Calls `visit(folder, file)` for every ".jsonl" file in the folders directly
// below `dir` until it returns false. An unreadable `dir` is an error;
// unreadable folders below it are skipped.
Status<> for_each_jsonl_in_subfolders(
    const std::filesystem::path& dir,
    const std::function<bool(const std::filesystem::path& folder, const std::filesystem::path& file)>& visit);

// Adds one record's token counts to a running sum, starting it when empty.
void add_token_usage(std::optional<TokenUsage>& sum, const TokenUsage& u);

// Reads and parses a JSON file; none when it cannot be read or parsed.
std::optional<Json> read_json_file(const std::filesystem::path& p);

}  // namespace brinvel::providers
