#pragma once
// What the files of a host's session library share: the limits of a remote
// command and the bounded run, the marker records the listing scripts print,
// the scripts one part writes and another runs, and the private copy of a
// store's files that a search and the reading of a Claude Code conversation
// go through. The parts: remote_library.cpp (the host's seams and each
// agent's store), remote_claude_library.cpp (the host's Claude Code
// transcripts), remote_listings.cpp (the listing scripts and the readers of
// their output) and remote_search.cpp (the searches on a host). Included by
// those files only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/paths.h"
#include "platform/app_state.h"
#include "providers/gemini/provider.h"
#include "remote/shell.h"
#include "sessions/remote_library.h"

namespace brinvel::sessions {

// Digests are small; a transcript is read whole, so its ceiling is larger.
inline constexpr std::size_t kDigestCeiling = 32u << 20;
inline constexpr std::size_t kTranscriptCeiling = 192u << 20;
inline constexpr auto kScanLimit = std::chrono::seconds(90);
inline constexpr auto kLookupLimit = std::chrono::seconds(20);
inline constexpr auto kReadLimit = std::chrono::seconds(180);

// Claude Code's projects folder on a host, double-quoted for a script.
inline const std::string kProjects = "\"" + agents::remote_path(agents::kClaude, "projects") + "\"";

// A copied file's times on the host, by its copy's path (lexically normal).
using HostFileTimes = std::map<std::string, providers::FileTimes>;
// A copy's times as the host gave them; the file's own where the host gave none.
providers::FileTimes host_times_of(const HostFileTimes& times, const std::filesystem::path& file);

// One agent's store searched on a host: the folder (a script expression),
// the find tests picking its session files, the time-out's label, and the
// local search of a folder laid out as the store (given the host's times of
// the copied files, by which a search dating a hit by its file dates it).
struct SearchStore {
  std::string root;
  std::string files;
  std::string label;
  std::function<Result<std::string>(const std::filesystem::path&, const std::string&, std::size_t,
                                    const HostFileTimes&)>
      search;
  // A store whose files are picked by rules of their own: a fragment run in
  // the folder printing the files' "./" paths for a query, each ended by a
  // NUL, "+" before one that comes over with the file before it, "=" before
  // one every transfer brings (none: `files` whose text passes the query's
  // grep, each alone).
  std::function<std::string(const std::string& query)> pick = {};
  // A store whose files name the host's own paths: called on the copy, with
  // the host's names of the store's folder, before the search reads it.
  std::function<Status<>(const std::filesystem::path& copy, const std::vector<std::string>& host_roots)> localize = {};
};

// One bounded command; its time-out is told with `timeout_text` when given
// (the shell reports a time limit reached by its error kind).
Result<remote::RemoteExec> run(remote::RemoteShell& shell, const std::string& script, std::chrono::seconds limit,
                               std::size_t ceiling, const std::string& timeout_text,
                               const std::optional<std::string>& input = {});
// "远端<label>超时（<n>s）".
std::string scan_timeout(const std::string& label, std::chrono::seconds limit);
// Refuses an id that may not become part of a path.
Status<> require_plain_id(const std::string& id);
// Base64 as a script printed it, line breaks and blanks left out.
Result<std::string> decode_b64(std::string_view text);

// One record of a script's output: "KEY:value" lines after `marker`, then
// the body after the body marker.
struct MarkerRecord {
  std::map<std::string, std::string> fields;
  std::string body;
};
std::vector<MarkerRecord> marker_records(const std::string& output, const std::string& marker,
                                         const std::string& body_marker);
std::optional<std::string> field_of(const MarkerRecord& r, const char* key);
// The field as a whole integer, else 0.
std::int64_t int_field(const MarkerRecord& r, const char* key);
// A name the script printed as its bytes in base64 (name_field); none when
// absent, empty or not base64.
std::optional<std::string> name_of(const MarkerRecord& r, const char* key);
// The text after the first colon between the next two double quotes.
std::optional<std::string> quoted_value_after_colon(std::string_view s);
// A grep match such as "cwd": "/x" read as the JSON member it is.
std::string json_string_field(const MarkerRecord& r, const char* key);
// The last name of a path without its extension; none when empty.
std::optional<std::string> file_stem(const std::string& path);
std::string epoch_text(std::int64_t secs);
// A file time a host's script printed (seconds; 0 where it knows none).
std::optional<std::time_t> host_file_time(std::int64_t secs);

// The listing scripts (remote_listings.cpp): the 250 newest Codex rollouts
// with their heads ("===CXSESS==="), the five newest with their first line,
// the twelve newest files of one project's folder, and Grok's, Antigravity's
// and Kimi Code's listings.
std::string codex_scan_script();
std::string codex_listing_script();
std::string project_files_script(const std::string& dir, const std::string& pattern, const std::string& marker,
                                 const std::string& body);
std::string grok_listing_script();
std::string antigravity_listing_script();
std::string kimi_listing_script();
// Gemini CLI's files on a host, as "./" paths from its home: find's tests
// picking the chat files of tmp/'s project folders (from tmp/ itself), its
// projects.json (the short names of the newer layout's folders, brought by
// every transfer), and the chats naming one session (a plain id),
// whichever layout wrote them; names as a pick prints them (SearchStore).
std::string gemini_chat_tests();
std::string gemini_projects_pick();
std::string gemini_session_pick(const std::string& ref);


// Every file of the store picked for `query` comes over, at most a
// transfer's worth of files at a time, into a private folder laid out as
// the store (their times kept); `read` reads the copy, and the folder is
// removed after; `times`, when given, takes each copied file's times on the host.
Result<std::string> with_host_copy(remote::RemoteShell& shell, const SearchStore& store, const std::string& query,
                                   const std::function<Result<std::string>(const std::filesystem::path&)>& read,
                                   HostFileTimes* times = nullptr);
// Gemini CLI's files on the host that `pick` prints (a fragment run in its
// home, the agent's descriptor naming it) come over into a private folder
// laid out as that home; `use` reads them through the Gemini provider of the
// copy, with the host's name of the home (empty when it printed none).
using GeminiCopyUse = std::function<Status<>(const providers::GeminiProvider& gemini, const std::filesystem::path& copy,
                                             const std::string& host_home)>;
Status<> with_gemini_copy(remote::RemoteShell& shell, const std::string& pick, const std::string& label,
                          const GeminiCopyUse& use);
// The sessions `list` reads from such a copy, each row naming the host's file.
using GeminiSessionsRead =
    std::function<Result<std::vector<providers::CliSession>>(const providers::GeminiProvider& gemini)>;
Result<std::vector<providers::CliSession>> gemini_sessions_on_host(remote::RemoteShell& shell, const std::string& pick,
                                                                   const std::string& label,
                                                                   const GeminiSessionsRead& list);
// The store's search of a host copy of the files that may hold `query`.
Result<std::string> search_on_host(remote::RemoteShell& shell, const SearchStore& store, const std::string& query,
                                   std::size_t max_results);
// Where an agent's sessions are searched on a host; none for an agent
// searched otherwise (OpenCode: search_opencode_on_host; Claude Code: the
// host's kept copies of its transcripts, host_transcripts.h) or not at all.
std::optional<SearchStore> agent_search_store(const std::string& agent);
// OpenCode's database brought over whole and searched there.
Result<std::string> search_opencode_on_host(remote::RemoteShell& shell, const std::string& query,
                                            std::size_t max_results);

// The host's Claude Code transcripts as its session library
// (remote_claude_library.cpp), reading through the host's kept copies.
class HostTranscripts;
std::shared_ptr<RemoteSessionLibrary> shell_session_library(std::shared_ptr<remote::RemoteShell> shell,
                                                            std::string host_id,
                                                            std::shared_ptr<platform::AppState> state,
                                                            std::shared_ptr<HostTranscripts> transcripts);

}  // namespace brinvel::sessions
