#include "sessions/remote_library.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include <unistd.h>

#include "base/casefold.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/uuid.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/claude_code/provider.h"
#include "providers/antigravity/protobuf.h"
#include "providers/antigravity/provider.h"
#include "providers/codebuddy/provider.h"
#include "providers/codex/provider.h"
#include "providers/gemini/provider.h"
#include "providers/grok/provider.h"
#include "providers/kimi_code/provider.h"
#include "providers/opencode/provider.h"
#include "providers/pi/provider.h"
#include "providers/jsonl_scan.h"
#include "providers/store_common.h"
#include "providers/title_rules.h"
#include "providers/utils.h"
#include "sessions/analysis.h"
#include "sessions/host_conversations.h"
#include "sessions/records.h"

namespace brinvel::sessions {

namespace {

namespace stdfs = std::filesystem;
namespace claude = providers::claude;
using providers::CliSession;
using text::shell_single_quote;
using OptText = std::optional<std::string>;

// Digests are small; a transcript is read whole, so its ceiling is larger.
constexpr std::size_t kDigestCeiling = 32u << 20;
constexpr std::size_t kTranscriptCeiling = 192u << 20;
constexpr auto kScanLimit = std::chrono::seconds(90);
constexpr auto kLookupLimit = std::chrono::seconds(20);
constexpr auto kReadLimit = std::chrono::seconds(180);

constexpr const char* kProjects = "\"$HOME/.claude/projects\"";
// The latest modification time a copied file takes from the host (the end of year 9999).
constexpr std::int64_t kLatestFileTime = 253402300799;
// A search brings at most this many of the host's files over.
constexpr int kSearchFiles = 200;

// One agent's store searched on a host: the folder (a script expression),
// the find tests picking its session files, the time-out's label, and the
// local search of a folder laid out as the store.
struct SearchStore {
  std::string root;
  std::string files;
  std::string label;
  std::function<Result<std::string>(const stdfs::path&, const std::string&, std::size_t)> search;
  // A store whose files are picked by rules of their own: a fragment run in
  // the folder printing the files' "./" paths for a query (none: `files`
  // whose text passes the query's grep).
  std::function<std::string(const std::string& query)> pick = {};
  // A store whose files name the host's own paths: called on the copy, with
  // the host's names of the store's folder, before the search reads it.
  std::function<Status<>(const stdfs::path& copy, const std::vector<std::string>& host_roots)> localize = {};
};

// One bounded command; its time-out is told with `timeout_text` when given
// (the shell reports a time limit reached by its error kind).
Result<remote::RemoteExec> run(remote::RemoteShell& shell, const std::string& script, std::chrono::seconds limit,
                               std::size_t ceiling, const std::string& timeout_text) {
  auto r = shell.exec_bounded(script, limit, ceiling);
  if (!r.ok() && !timeout_text.empty() && r.error().kind() == AppError::Kind::TimedOut)
    return err(AppError::timed_out(timeout_text));
  return r;
}

std::string scan_timeout(const std::string& label, std::chrono::seconds limit) {
  return "远端" + label + "超时（" + std::to_string(limit.count()) + "s）";
}

Status<> require_plain_id(const std::string& id) {
  if (!providers::is_safe_session_id(id)) return err(providers::unsafe_session_id_error(id));
  return ok_unit();
}

// The transcripts named `sid` in any project folder of the host.
std::string transcript_candidates_script(const std::string& sid) {
  return std::string("for f in ") + kProjects + "/*/" + shell_single_quote(sid + ".jsonl") +
         "; do [ -e \"$f\" ] && printf '%s\\n' \"$f\"; done; true";
}

// As the local reader chooses: the project's own folder, else the first one holding the id.
OptText pick_transcript(const std::string& listing, const std::string& project_path) {
  const std::string wanted = claude::encode_claude_project_dir(project_path);
  OptText first;
  for (auto line : text::split(listing, '\n')) {
    std::string path(text::trim(line));
    if (path.empty()) continue;
    auto slash = path.rfind('/');
    auto dir_end = slash == std::string::npos ? 0 : slash;
    auto dir_start = path.rfind('/', dir_end ? dir_end - 1 : 0);
    std::string dir = path.substr(dir_start == std::string::npos ? 0 : dir_start + 1,
                                  dir_end - (dir_start == std::string::npos ? 0 : dir_start + 1));
    if (!project_path.empty() && (dir == wanted || dir.find(wanted) != std::string::npos)) return path;
    if (!first) first = path;
  }
  return first;
}

Result<std::string> decode_b64(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ') compact.push_back(c);
  return encoding::base64_decode(compact);
}

// ---- marker records ---------------------------------------------------------------

struct MarkerRecord {
  std::map<std::string, std::string> fields;
  std::string body;
};

std::vector<MarkerRecord> marker_records(const std::string& output, const std::string& marker,
                                         const std::string& body_marker) {
  std::vector<MarkerRecord> out;
  std::size_t at = output.find(marker);
  while (at != std::string::npos) {
    const std::size_t from = at + marker.size();
    const std::size_t next = output.find(marker, from);
    std::string chunk = output.substr(from, next == std::string::npos ? std::string::npos : next - from);
    at = next;
    auto split = chunk.find(body_marker);
    if (text::trim(chunk).empty() || split == std::string::npos) continue;
    MarkerRecord r;
    for (auto line : text::split(std::string_view(chunk).substr(0, split), '\n')) {
      auto l = text::trim(line);
      auto colon = l.find(':');
      if (colon == std::string_view::npos) continue;
      r.fields[std::string(l.substr(0, colon))] = std::string(text::trim(l.substr(colon + 1)));
    }
    r.body = chunk.substr(split + body_marker.size());
    out.push_back(std::move(r));
  }
  return out;
}

OptText field_of(const MarkerRecord& r, const char* key) {
  auto it = r.fields.find(key);
  if (it == r.fields.end()) return std::nullopt;
  return it->second;
}

std::int64_t int_field(const MarkerRecord& r, const char* key) {
  auto v = field_of(r, key);
  if (!v) return 0;
  try {
    std::size_t used = 0;
    auto n = std::stoll(*v, &used);
    return used == v->size() ? n : 0;
  } catch (...) {
    return 0;
  }
}

// The text after the first colon between the next two double quotes.
OptText quoted_value_after_colon(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto open = s.find('"', colon + 1);
  if (open == std::string_view::npos) return std::nullopt;
  auto close = s.find('"', open + 1);
  if (close == std::string_view::npos || close == open + 1) return std::nullopt;
  return std::string(s.substr(open + 1, close - open - 1));
}

// A grep match such as "cwd": "/x" read as the JSON member it is.
std::string json_string_field(const MarkerRecord& r, const char* key) {
  auto v = field_of(r, key);
  if (!v || text::trim(*v).empty()) return {};
  auto parsed = providers::parse_json_line("{" + std::string(text::trim(*v)) + "}");
  if (parsed && parsed->is_object() && !parsed->empty() && parsed->begin()->is_string())
    return parsed->begin()->get<std::string>();
  return quoted_value_after_colon(*v).value_or("");
}

OptText file_stem(const std::string& path) {
  auto slash = path.rfind('/');
  std::string seg = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = seg.rfind('.');
  if (dot != std::string::npos) seg = seg.substr(0, dot);
  if (seg.empty()) return std::nullopt;
  return seg;
}

std::string epoch_text(std::int64_t secs) { return providers::local_time_from_epoch_seconds(secs); }

OptText first_user_prompt_in_lines(std::string_view lines) {
  bool caveat = false;
  for (auto raw : text::split(lines, '\n')) {
    auto j = providers::parse_json_line(text::trim(raw));
    if (!j) continue;
    if (auto p = claude::first_user_prompt_text(*j, caveat)) return p;
  }
  return std::nullopt;
}

// ---- scripts ------------------------------------------------------------------------

// The newest entries of a find expression, newest first, into L.
// Folders (`dirs`) are sorted as themselves, not by their content.
std::string newest_into_l(const std::string& root, const std::string& expr, int n, bool dirs = false) {
  const std::string count = std::to_string(n);
  return "L=$(find " + root + " " + expr + " -printf '%T@ %p\\n' 2>/dev/null | sort -rn | head -n " + count +
         " | cut -d' ' -f2-); [ -n \"$L\" ] || L=$(find " + root + " " + expr + " 2>/dev/null | xargs -r ls " +
         (dirs ? "-dt" : "-t") + " 2>/dev/null | head -n " + count + "); ";
}

constexpr const char* kMtime = "mt=$(stat -c '%Y' \"$f\" 2>/dev/null || stat -f '%m' \"$f\" 2>/dev/null || echo 0); ";
constexpr const char* kCodexUserLines =
    "grep -E '\"type\": *\"(turn_context|user_message)\"|\"type\": *\"response_item\".*\"role\": *\"user\"' \"$f\" "
    "2>/dev/null | grep -v -E '\"text\": *\"(# AGENTS\\.md|<environment_context>|<permissions|<collaboration_mode>|"
    "<user_instructions>|<recommended_plugins>|<turn_aborted>|<user_shell_command>)' | head -n 6";

// A rollout's lines that can carry a title or a message (every other line
// changes neither), in base64, for the local listing's own reading of them.
constexpr const char* kCodexListedLines =
    "grep -F -e turn_context -e user_message -e '\"user\"' -e '\"assistant\"' \"$f\" 2>/dev/null | base64";

std::string codex_scan_script() {
  return std::string("D=\"${CODEX_HOME:-$HOME/.codex}/sessions\"; [ -d \"$D\" ] || exit 0; ") +
         newest_into_l("\"$D\"", "-type f -name 'rollout-*.jsonl'", 250) +
         "printf '%s\\n' \"$L\" | while IFS= read -r f; do [ -f \"$f\" ] || continue; " + kMtime +
         "H=$(head -n 1 \"$f\" 2>/dev/null); echo '===CXSESS==='; echo \"FILE:$f\"; echo \"MTIME:$mt\"; "
         "echo \"CWD:$(printf '%s' \"$H\" | grep -o '\"cwd\":[[:space:]]*\"[^\"]*\"' | head -n 1)\"; "
         "echo \"TS:$(printf '%s' \"$H\" | grep -o '\"timestamp\":[[:space:]]*\"[^\"]*\"' | head -n 1)\"; "
         "echo \"LAST:$(tail -n 1 \"$f\" 2>/dev/null | grep -o '\"timestamp\":[[:space:]]*\"[^\"]*\"' | head -n 1)\"; "
         "echo '---BODY---'; " +
         kCodexListedLines + "; done";
}

// The five newest rollouts with their first line (the session's own record)
// and, in base64, the lines the local listing reads for a title and a
// message count (every other line changes neither).
std::string codex_listing_script() {
  return std::string("D=\"${CODEX_HOME:-$HOME/.codex}/sessions\"; [ -d \"$D\" ] || exit 0; ") +
         newest_into_l("\"$D\"", "-type f -name 'rollout-*.jsonl'", 5) +
         "printf '%s\\n' \"$L\" | while IFS= read -r f; do [ -n \"$f\" ] || continue; [ -f \"$f\" ] || continue; " +
         kMtime + "echo '===CXSESS==='; echo \"PATH:$f\"; echo \"MTIME:$mt\"; echo '---META---'; head -n 1 \"$f\"; "
         "echo; echo '---LINES---'; " + kCodexListedLines + "; done";
}

// The twelve newest session files of one project's folder `dir` (a script
// expression), each as a section under `marker` with the body `body`.
std::string project_files_script(const std::string& dir, const std::string& pattern, const std::string& marker,
                                 const std::string& body) {
  return "D=" + dir + "; [ -d \"$D\" ] || exit 0; " +
         newest_into_l("\"$D\"", "-maxdepth 1 -type f -name '" + pattern + "'", 12) +
         "printf '%s\\n' \"$L\" | while IFS= read -r f; do [ -n \"$f\" ] || continue; " + kMtime + "echo '" + marker +
         "'; echo \"FILE:$f\"; echo \"MTIME:$mt\"; echo '---BODY---'; " + body + "done";
}

// The twelve newest Grok session folders with their whole summary.json.
std::string grok_listing_script() {
  return std::string("R=\"$HOME/.grok/sessions\"; [ -d \"$R\" ] || exit 0; ") +
         newest_into_l("\"$R\"", "-mindepth 2 -maxdepth 2 -type d", 12, true) +
         "printf '%s\\n' \"$L\" | while IFS= read -r d; do [ -n \"$d\" ] || continue; f=\"$d/summary.json\"; "
         "[ -f \"$f\" ] || continue; " +
         kMtime + "echo '===GKSESS==='; echo \"DIR:$d\"; echo \"MTIME:$mt\"; echo '---SUMMARY---'; cat \"$f\" 2>/dev/null; "
                  "echo; done";
}

// The twelve newest Antigravity conversations: step count, the workspace URI
// their database names, and the head of their transcript.
std::string antigravity_listing_script() {
  return std::string("R=\"$HOME/.gemini/antigravity-cli\"; [ -d \"$R\" ] || exit 0; ") +
         newest_into_l("\"$R/brain\"", "-mindepth 1 -maxdepth 1 -type d", 12, true) +
         "printf '%s\\n' \"$L\" | while IFS= read -r d; do [ -n \"$d\" ] || continue; "
         "f=\"$d/.system_generated/logs/transcript.jsonl\"; [ -f \"$f\" ] || continue; id=$(basename \"$d\"); " +
         kMtime +
         "c=$(grep -c -E 'USER_INPUT|PLANNER_RESPONSE' \"$f\" 2>/dev/null); [ -n \"$c\" ] || c=0; "
         "echo '===AGSESS==='; echo \"ID:$id\"; echo \"MTIME:$mt\"; echo \"COUNT:$c\"; echo '---WS---'; "
         "grep -a -o -m 1 'file:///[A-Za-z0-9_%./~-]*' \"$R/conversations/$id.db\" 2>/dev/null | head -n 1; "
         "echo '---HEAD---'; head -c 8192 \"$f\" 2>/dev/null; echo; done";
}

// The tail of Kimi Code's session index and the times of the 48 newest wire logs.
std::string kimi_listing_script() {
  return "H=\"$HOME/.kimi-code\"; [ -f \"$H/session_index.jsonl\" ] || exit 0; echo '===KIMIIDX==='; "
         "tail -c 262144 \"$H/session_index.jsonl\" 2>/dev/null; echo; echo '===KIMIMTIME==='; "
         "find \"$H/sessions\" -mindepth 3 -maxdepth 5 -type f -name wire.jsonl -printf '%T@ %p\\n' 2>/dev/null | "
         "sort -rn | head -n 48";
}

// ---- searches on a host ----------------------------------------------------------------

// Bytes a JSON writer may put as an escape instead of as themselves.
bool json_may_escape(unsigned char c) {
  return c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '/' || c == '<' || c == '>' || c == '&' || c == '\'';
}

// The grep options that keep every file whose text the local search could
// match. Folding keeps ASCII bytes ASCII, so the query's longest run of
// ASCII bytes a writer never escapes stands in a matching file, letters
// folded; a query without ASCII is looked for as written and folded, and
// one whose ASCII may all be escaped picks every file.
std::string search_prefilter(const std::string& query) {
  std::string best, run;
  bool ascii = false;
  for (char ch : query + '\x80') {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) ascii = true;
    if (c < 0x80 && !json_may_escape(c)) {
      run.push_back(ch);
    } else {
      if (run.size() > best.size()) best = run;
      run.clear();
    }
  }
  if (!best.empty()) return "-i -F -e " + shell_single_quote(best);
  if (ascii) return "-F -e ''";
  const std::string folded = text::fold_case(query);
  return "-F -e " + shell_single_quote(query) + (folded == query ? "" : " -e " + shell_single_quote(folded));
}

// "./a/b" as its plain names, none when any part could lead elsewhere.
std::optional<std::vector<std::string>> plain_relative_path(std::string rel) {
  if (!text::starts_with(rel, "./")) return std::nullopt;
  std::vector<std::string> parts;
  for (auto part : text::split(std::string_view(rel).substr(2), '/')) {
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// The picked files, each with its modification time (the readers date a
// session by its file when the file holds no time), after the store's
// folder as the host names it, written and resolved.
std::string search_files_script(const SearchStore& store, const std::string& query) {
  const std::string picked = store.pick ? "{ " + store.pick(query) + "; } 2>/dev/null"
                                        : "find -L . " + store.files + " -exec env LC_ALL=C grep -l " +
                                              search_prefilter(query) + " {} + 2>/dev/null";
  return "R=" + store.root + "; [ -d \"$R\" ] || exit 0; cd \"$R\" || exit 0; echo \"===ROOT===$(pwd -L)\"; " +
         "echo \"===ROOT===$(pwd -P)\"; " + picked + " | head -n " + std::to_string(kSearchFiles) +
         " | while IFS= read -r f; do echo \"===FILE===$f\"; echo \"===MTIME===$(stat -L -c %Y \"$f\" 2>/dev/null)\"; "
         "base64 < \"$f\"; done";
}

// The lines "<marker><text>" of `block`, in order.
std::vector<std::string> marked_lines(std::string_view block, std::string_view marker) {
  std::vector<std::string> out;
  for (auto line : text::split(block, '\n'))
    if (text::starts_with(line, marker)) out.emplace_back(line.substr(marker.size()));
  return out;
}


// The grep options keeping every log of streamed parts that may hold the
// folded `needle`: its rarest character, or an escape that may spell it.
std::string streamed_log_grep(const std::string& needle) {
  const std::string probe = providers::rare_char_of(needle);
  const bool plain = probe.size() == 1 && std::isalnum(static_cast<unsigned char>(probe[0]));
  return plain ? "-i -F -e " + shell_single_quote(probe) + " -e '\\u'" : "-e ''";
}

// Grok streams a reply in chunks over many lines, so the query need not
// stand in any one line of a session's update log; its rarest character
// does (or an escape that may spell it), as the local search reads it. A
// session is sent, summary and log, when its summary may hold the query or
// its log that character.
std::string grok_pick(const std::string& query) {
  const std::string in_log = streamed_log_grep(text::fold_case(query));
  return "for d in ./*/*/; do s=\"${d}summary.json\"; u=\"${d}updates.jsonl\"; [ -f \"$s\" ] || continue; "
         "if LC_ALL=C grep -q " + search_prefilter(query) + " \"$s\" || { [ -f \"$u\" ] && LC_ALL=C grep -q " +
         in_log + " \"$u\"; }; then echo \"$s\"; [ -f \"$u\" ] && echo \"$u\"; fi; done";
}

// The store's files picked for `query` come over into a private folder laid
// out as the store (their times kept), `read` reads the copy, and the folder
// is removed after.
Result<std::string> with_host_copy(remote::RemoteShell& shell, const SearchStore& store, const std::string& query,
                                   const std::function<Result<std::string>(const stdfs::path&)>& read) {
  TRY_ASSIGN(auto r, run(shell, search_files_script(store, query), kScanLimit, kTranscriptCeiling,
                         scan_timeout(store.label, kScanLimit)));
  TRY_ASSIGN(const stdfs::path root, new_private_copy_folder("search"));
  auto result = [&]() -> Result<std::string> {
    std::size_t at = r.out.find("===FILE===");
    const auto host_roots = marked_lines(std::string_view(r.out).substr(0, at), "===ROOT===");
    while (at != std::string::npos) {
      const auto line_end = r.out.find('\n', at);
      if (line_end == std::string::npos) break;
      auto parts = plain_relative_path(r.out.substr(at + 10, line_end - at - 10));
      const auto next = r.out.find("===FILE===", line_end);
      auto body = std::string_view(r.out).substr(line_end + 1, next == std::string::npos ? std::string::npos
                                                                                        : next - line_end - 1);
      at = next;
      std::optional<std::int64_t> mtime;
      if (text::starts_with(body, "===MTIME===")) {
        const auto end = body.find('\n');
        const auto digits = text::trim(body.substr(11, end == std::string_view::npos ? 0 : end - 11));
        std::int64_t secs = 0;
        const auto [stop, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
        // A time past year 9999 is no file's (and would overflow the clock's nanoseconds).
        if (fault == std::errc() && stop == digits.data() + digits.size() && !digits.empty() && secs >= 0 &&
            secs <= kLatestFileTime)
          mtime = secs;
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
      }
      if (!parts) continue;
      auto bytes = decode_b64(body);
      if (!bytes.ok()) continue;
      stdfs::path target = root;
      for (const auto& part : *parts) target /= part;
      std::error_code ec;
      stdfs::create_directories(target.parent_path(), ec);
      auto w = providers::write_new_private_file(target, *bytes);
      if (!w.ok()) return err("写入临时文件失败: " + w.error().message());
      if (mtime) stdfs::last_write_time(target, std::chrono::file_clock::from_sys(
                                                    std::chrono::sys_seconds(std::chrono::seconds(*mtime))), ec);
    }
    if (store.localize) {
      TRY(store.localize(root, host_roots));
    }
    return read(root);
  }();
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return result;
}

Result<std::string> search_on_host(remote::RemoteShell& shell, const SearchStore& store, const std::string& query,
                                   std::size_t max_results) {
  return with_host_copy(shell, store, query,
                        [&](const stdfs::path& root) { return store.search(root, query, max_results); });
}

// An Antigravity conversation is sent, transcript and database (its
// workspace and title), when its transcript may hold the query.
std::string antigravity_pick(const std::string& query) {
  return "for d in ./brain/*/; do t=\"${d}.system_generated/logs/transcript.jsonl\"; [ -f \"$t\" ] || continue; "
         "id=$(basename \"$d\"); if LC_ALL=C grep -q " + search_prefilter(query) + " \"$t\"; then echo \"$t\"; "
         "[ -f \"./conversations/$id.db\" ] && echo \"./conversations/$id.db\"; fi; done";
}

// Kimi Code streams a reply as Grok does. A session is sent, wire log and
// state (its times), when its log may hold the query; the index and the
// workspaces file always, for the sessions' working folders.
std::string kimi_pick(const std::string& query) {
  return "for f in ./session_index.jsonl ./workspaces.json; do [ -f \"$f\" ] && echo \"$f\"; done; "
         "for d in ./sessions/*/*/; do w=\"${d}agents/main/wire.jsonl\"; [ -f \"$w\" ] || continue; "
         "if LC_ALL=C grep -q " + streamed_log_grep(text::fold_case(text::trim(query))) + " \"$w\"; then echo \"$w\"; "
         "[ -f \"${d}state.json\" ] && echo \"${d}state.json\"; fi; done";
}

// Where each agent's sessions are searched on a host: its store's folder,
// the session files in it, and the local search of a folder laid out alike.
using StoreSearch = std::function<Result<std::string>(const stdfs::path&, const std::string&, std::size_t)>;

// An agent's search of a folder, answered as the reply's JSON text.
// (A function taking the search's four arguments; the agents' searches may
// take more with defaults, so they come wrapped by AGENT_SEARCH.)
template <class Search>
StoreSearch replying(Search search) {
  return [search](const stdfs::path& root, const std::string& q, std::size_t max) -> Result<std::string> {
    TRY_ASSIGN(auto hits, search(root, q, max, providers::HitForm::Json));
    return providers::search_reply(hits);
  };
}
#define AGENT_SEARCH(fn) \
  [](const stdfs::path& root, const std::string& q, std::size_t max, providers::HitForm form) { \
    return fn(root, q, max, form);                                                           \
  }

std::optional<SearchStore> agent_search_store(const std::string& agent) {
  const std::string jsonl_in_folders = "-mindepth 2 -maxdepth 2 -type f -name '*.jsonl'";
  if (agent == "claude-code")
    return SearchStore{kProjects, jsonl_in_folders, "搜索 Claude 会话", replying(AGENT_SEARCH(providers::search_claude_projects))};
  if (agent == "codex")
    return SearchStore{"\"${CODEX_HOME:-$HOME/.codex}/sessions\"", "-type f -name '*.jsonl'", "搜索 Codex 会话",
                       replying(AGENT_SEARCH(providers::search_codex_rollouts))};
  if (agent == "gemini")
    return SearchStore{"\"${GEMINI_HOME:-$HOME/.gemini}/tmp\"", "-mindepth 3 -maxdepth 3 -type f -path './*/chats/*.json'",
                       "搜索 Gemini 会话", replying(providers::search_gemini_chats)};
  if (agent == "grok")
    return SearchStore{"\"$HOME/.grok/sessions\"", "", "搜索 Grok 会话", replying(providers::search_grok_sessions),
                       grok_pick};
  if (agent == "antigravity")
    return SearchStore{"\"$HOME/.gemini/antigravity-cli\"", "", "搜索 Antigravity 会话",
                       replying(providers::search_antigravity_conversations), antigravity_pick};
  if (agent == "pi")
    return SearchStore{"\"${PI_CODING_AGENT_DIR:-$HOME/.pi/agent}/sessions\"", jsonl_in_folders, "搜索 Pi 会话",
                       replying([](const auto&... a) { return providers::PiProvider().search_hits_in(a...); })};
  if (agent == "codebuddy")
    return SearchStore{"\"${CODEBUDDY_CONFIG_DIR:-$HOME/.codebuddy}/projects\"", jsonl_in_folders, "搜索 CodeBuddy 会话",
                       replying([](const auto&... a) { return providers::CodeBuddyProvider().search_hits_in(a...); })};
  if (agent == "kimi-code")
    return SearchStore{"\"${KIMI_CODE_HOME:-$HOME/.kimi-code}\"", "", "搜索 Kimi 会话",
                       replying(providers::search_kimi_home), kimi_pick, map_kimi_index_into_copy};
  return std::nullopt;
}

// OpenCode keeps every session in one database and has no search command:
// the database comes over whole with its write-ahead log, in one bounded
// command refusing a database past the ceiling before any byte is sent, and
// its own search reads the copy.
constexpr std::uint64_t kOpenCodeDbCeiling = 128u << 20;

std::string opencode_db_script() {
  const auto ceiling = std::to_string(kOpenCodeDbCeiling);
  return "f=\"${XDG_DATA_HOME:-$HOME/.local/share}/opencode/opencode.db\"; [ -f \"$f\" ] || exit 0; "
         "n=$(stat -L -c %s \"$f\") || exit 46; w=0; if [ -f \"$f-wal\" ]; then w=$(stat -L -c %s \"$f-wal\") || exit 46; fi; "
         "echo \"===SIZE===$((n + w))\"; [ $((n + w)) -le " + ceiling + " ] || exit 45; "
         "echo '===DB==='; base64 < \"$f\" || exit 46; "
         "if [ -f \"$f-wal\" ]; then echo '===WAL==='; base64 < \"$f-wal\" || exit 46; fi";
}

Result<std::string> search_opencode_on_host(remote::RemoteShell& shell, const std::string& query,
                                            std::size_t max_results) {
  TRY_ASSIGN(auto r, run(shell, opencode_db_script(), kReadLimit, kTranscriptCeiling,
                         scan_timeout("读取 OpenCode 数据库", kReadLimit)));
  if (r.status == 45) {
    const auto size = marked_lines(r.out, "===SIZE===");
    return err("远程主机上的 OpenCode 数据库过大（" + (size.empty() ? std::string("?") : size.front()) +
               " 字节，上限 " + std::to_string(kOpenCodeDbCeiling) + " 字节），无法在主机上搜索");
  }
  if (r.status == -1) return err("远程读取 OpenCode 数据库未收到退出码：SSH 连接在传输过程中断开，内容不完整");
  if (r.status != 0)
    return err("远程读取 OpenCode 数据库失败 (exit=" + std::to_string(r.status) + ")：" +
               std::string(text::trim(r.err)));
  const auto db_at = r.out.find("===DB===\n");
  if (db_at == std::string::npos) return providers::search_reply({});
  const auto wal_at = r.out.find("===WAL===\n", db_at);
  auto db = decode_b64(std::string_view(r.out).substr(db_at + 9, wal_at == std::string::npos ? std::string::npos
                                                                                            : wal_at - db_at - 9));
  if (!db.ok()) return err("远程读取 OpenCode 数据库失败: " + db.error().text());
  std::optional<std::string> wal;
  if (wal_at != std::string::npos) {
    auto bytes = decode_b64(std::string_view(r.out).substr(wal_at + 10));
    if (!bytes.ok()) return err("远程读取 OpenCode 数据库失败: " + bytes.error().text());
    wal = std::move(*bytes);
  }
  TRY_ASSIGN(const stdfs::path root, new_private_copy_folder("opencode"));
  auto result = [&]() -> Result<std::string> {
    const auto file = root / "opencode.db";
    auto w = providers::write_new_private_file(file, *db);
    if (w.ok() && wal) w = providers::write_new_private_file(root / "opencode.db-wal", *wal);
    if (!w.ok()) return err("写入临时文件失败: " + w.error().message());
    TRY_ASSIGN(auto hits, providers::search_opencode_db_copy(file, query, max_results, providers::HitForm::Json));
    return providers::search_reply(hits);
  }();
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return result;
}

// ---- the library ----------------------------------------------------------------------

class ShellSessionLibrary final : public RemoteSessionLibrary {
 public:
  ShellSessionLibrary(std::shared_ptr<remote::RemoteShell> shell, std::string host_id,
                      std::shared_ptr<platform::AppState> state)
      : shell_(std::move(shell)), host_id_(std::move(host_id)), state_(std::move(state)) {}

  Result<std::vector<ClaudeSession>> list_claude_sessions() override {
    TRY_ASSIGN(auto files, list_remote_claude_session_files(*shell_));
    auto list = claude_sessions_of(files);
    sort_claude_sessions(list);
    return list;
  }

  Result<bool> claude_session_exists(const std::string&, const std::string& sid) override {
    TRY(require_plain_id(sid));
    TRY_ASSIGN(auto r, run(*shell_, transcript_candidates_script(sid), kLookupLimit, kDigestCeiling, {}));
    return !text::trim(r.out).empty();
  }

  Result<OptText> claude_session_title(const std::string& sid) override {
    TRY(require_plain_id(sid));
    TRY_ASSIGN(auto path, locate("", sid));
    if (!path) return OptText{};
    const std::string f = shell_single_quote(*path);
    TRY_ASSIGN(auto r, run(*shell_,
                           "head -c 32768 " + f + " | base64; echo '===TAIL==='; tail -c 65536 " + f + " | base64",
                           kLookupLimit, kDigestCeiling, {}));
    auto split = r.out.find("===TAIL===");
    if (split == std::string::npos) return OptText{};
    TRY_ASSIGN(auto head, decode_b64(std::string_view(r.out).substr(0, split)));
    TRY_ASSIGN(auto tail, decode_b64(std::string_view(r.out).substr(split + 10)));
    const std::string head_text = text::lossy_utf8(head);
    return claude_title_from(tail, [&]() -> Result<OptText> { return first_user_prompt_in_lines(head_text); });
  }

  Result<std::string> read_claude_transcript(const std::string& project_path, const std::string& sid) override {
    TRY(require_plain_id(sid));
    TRY_ASSIGN(auto path, locate(project_path, sid));
    if (!path) return err("远程会话文件不存在: " + sid);
    // The candidate is ".../projects/<folder>/<id>.jsonl".
    const auto slash = path->rfind('/');
    const auto folder_start = slash == std::string::npos || slash == 0 ? std::string::npos : path->rfind('/', slash - 1);
    if (folder_start == std::string::npos) return err("远程会话文件不存在: " + sid);
    TRY_ASSIGN(auto text, read_remote_claude_project_file(*shell_, path->substr(folder_start + 1, slash - folder_start - 1),
                                                          sid + ".jsonl"));
    if (!text) return err("远程会话文件不存在: " + sid);
    return std::move(*text);
  }

  Status<> delete_claude_session_file(const std::string& sid) override {
    return delete_remote_session_file(*shell_, sid);
  }

  // The transcripts of the session's project folder (its newest 200) come
  // over: a /clear goes on in another transcript of the same folder, which
  // the chain reading finds by its head and times as it does here.
  Status<> with_claude_project_copy(const std::string& project_path, const std::string& sid,
                                    const std::function<Status<>(const stdfs::path&)>& use) override {
    TRY(require_plain_id(sid));
    TRY_ASSIGN(auto path, locate(project_path, sid));
    if (!path) return err("远程会话文件不存在: " + sid);
    const auto slash = path->rfind('/');
    const auto folder_start = slash == std::string::npos || slash == 0 ? std::string::npos : path->rfind('/', slash - 1);
    if (folder_start == std::string::npos) return err("远程会话文件不存在: " + sid);
    const std::string folder = path->substr(folder_start + 1, slash - folder_start - 1);
    if (folder.empty() || folder == "." || folder == "..") return err("非法的项目/文件名");
    const SearchStore store{kProjects, "", "读取 Claude 会话", nullptr, [folder](const std::string&) {
                              return "ls -t -- ./" + shell_single_quote(folder) + "/*.jsonl";
                            }};
    Status<> used = ok_unit();
    TRY(with_host_copy(*shell_, store, "", [&](const stdfs::path& root) -> Result<std::string> {
      used = use(root);
      return std::string();
    }));
    return used;
  }

  Result<std::vector<CliSession>> scan_agent_sessions(const std::string& provider_id,
                                                      const std::vector<std::string>&) override {
    if (provider_id == "claude-code") {
      TRY_ASSIGN(auto scanned, scan_claude_conversations());
      return std::move(scanned.sessions);
    }
    if (provider_id == "codex") {
      TRY_ASSIGN(auto r, run(*shell_, codex_scan_script(), kScanLimit, kTranscriptCeiling,
                             scan_timeout("扫描 Codex rollout", kScanLimit)));
      return parse_remote_codex_scan(r.out, std::nullopt);
    }
    return std::vector<CliSession>{};
  }

  // The host's newest transcripts come over into a private copy, where this
  // machine's listing reads each (title, times, message count) and links the
  // transcripts that go on after /clear, as it does for its own.
  Result<ScannedClaudeConversations> scan_claude_conversations() override {
    std::string host_projects;
    const SearchStore store{kProjects, "", "扫描 Claude 会话", nullptr,
                            [](const std::string&) { return std::string("ls -t -- ./*/*.jsonl"); },
                            [&](const stdfs::path&, const std::vector<std::string>& roots) -> Status<> {
                              if (!roots.empty()) host_projects = roots.front();
                              return ok_unit();
                            }};
    ScannedClaudeConversations out;
    TRY(with_host_copy(*shell_, store, "", [&](const stdfs::path& copy) -> Result<std::string> {
      TRY_ASSIGN(out, claude_conversations_of_copy(copy, host_projects));
      return std::string();
    }));
    return out;
  }

  Result<std::uint64_t> sync_remote_sessions() override {
    if (!state_) return err("会话库不可用");
    const db::Database& db = state_->db;
    const std::string workspace = platform::WorkspaceRef::remote(host_id_).to_string();
    TRY_ASSIGN(auto listed, list_remote_claude_session_files(*shell_));
    const auto files = claude_sessions_of(listed);
    std::set<std::string> known;
    {
      TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
      TRY_ASSIGN(auto st, guard->prepare("SELECT claude_session_id FROM sessions WHERE COALESCE(workspace_id, "
                                         "'local') = ?1 AND claude_session_id IS NOT NULL"));
      TRY(st.bind_all(workspace));
      for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        TRY_ASSIGN(auto id, st.text(0));
        known.insert(id);
      }
    }
    // The folders holding a transcript the list does not know come over, so
    // that a conversation continued after /clear becomes one row, as
    // discovery offers it.
    std::set<std::string> folders;
    for (const auto& f : files)
      if (!known.count(f.session_id) && providers::is_safe_session_id(f.session_id) &&
          f.project.find("..") == std::string::npos && f.project.find('/') == std::string::npos && !f.project.empty())
        folders.insert(f.project);
    if (folders.empty()) return std::uint64_t{0};
    std::string pick;
    for (const auto& folder : folders) pick += (pick.empty() ? "" : "; ") + ("ls -t -- ./" + shell_single_quote(folder) + "/*.jsonl");
    std::string host_projects;
    const SearchStore store{kProjects, "", "读取 Claude 会话", nullptr, [pick](const std::string&) { return pick; },
                            [&](const stdfs::path&, const std::vector<std::string>& roots) -> Status<> {
                              if (!roots.empty()) host_projects = roots.front();
                              return ok_unit();
                            }};
    std::vector<CliSession> fresh;
    TRY(with_host_copy(*shell_, store, "", [&](const stdfs::path& copy) -> Result<std::string> {
      TRY_ASSIGN(auto scanned, claude_conversations_of_copy(copy, host_projects));
      fresh = conversations_to_add(scanned, known);
      return std::string();
    }));
    std::uint64_t added = 0;
    for (const auto& c : fresh) {
      NewSession s;
      s.id = uuid::new_v4();
      s.title = c.title.value_or("新会话");
      s.project_path = c.project_path;
      s.claude_session_id = c.id;
      s.provider_id = "claude-code";
      s.workspace_id = workspace;
      if (db_insert_session(db, s).ok()) ++added;
    }
    return added;
  }

  // The transcripts whose text may hold the query come over into a private
  // folder laid out as the host's, where the local search reads them.
  Result<std::string> search_claude_transcripts_json(const std::string& query, std::uint64_t max_results) override {
    if (query.empty() || max_results == 0) return std::string("[]");
    const SearchStore store{kProjects, "-mindepth 2 -maxdepth 2 -type f -name '*.jsonl'", "搜索 Claude 会话",
                            [](const stdfs::path& root, const std::string& q, std::size_t max) {
                              return search_transcripts_json(root, q, max);
                            }};
    return search_on_host(*shell_, store, query, static_cast<std::size_t>(max_results));
  }

 private:
  Result<OptText> locate(const std::string& project_path, const std::string& sid) {
    TRY_ASSIGN(auto r, run(*shell_, transcript_candidates_script(sid), kLookupLimit, kDigestCeiling, {}));
    return pick_transcript(r.out, project_path);
  }

  std::shared_ptr<remote::RemoteShell> shell_;
  std::string host_id_;
  std::shared_ptr<platform::AppState> state_;
};

// ---- the agents' own stores ------------------------------------------------------------

// Sets d to the folder of a Grok session on the host, or exits 3: the
// folder named by the id, else the one whose summary.json records it (the
// id the local store lists), as grok_session_info reads it.
std::string grok_session_dir_script(const std::string& ref) {
  return "R=\"$HOME/.grok/sessions\"; d=$(find \"$R\" -mindepth 2 -maxdepth 2 -type d -name '" + ref +
         "' 2>/dev/null | head -n 1); [ -n \"$d\" ] || { f=$(grep -l -F -e '\"" + ref +
         "\"' \"$R\"/*/*/summary.json 2>/dev/null | head -n 1); [ -n \"$f\" ] && d=${f%/summary.json}; }; "
         "[ -n \"$d\" ] || exit 3; ";
}

// How a session of an agent is found on the host: a script printing something
// (`expected` exactly, or anything when empty) when it is there.
struct ExistenceCheck {
  std::string script;
  std::string expected;
  std::string timeout_text;
};

std::optional<ExistenceCheck> existence_check(const std::string& agent, const std::string& ref) {
  const auto label = [](const char* what) { return scan_timeout(what, kLookupLimit); };
  if (agent == "codex")
    return ExistenceCheck{"find \"${CODEX_HOME:-$HOME/.codex}/sessions\" -type f -name '*" + ref +
                              "*.jsonl' 2>/dev/null | head -n 1",
                          "", "远端查找 Codex rollout 超时"};
  if (agent == "grok") return ExistenceCheck{grok_session_dir_script(ref) + "echo \"$d\"", "", "远端查找 Grok 会话超时"};
  if (agent == "kimi-code")
    return ExistenceCheck{"H=\"$HOME/.kimi-code\"; d=$(find \"$H/sessions\" -mindepth 2 -maxdepth 2 -type d -name '" +
                              ref + "' 2>/dev/null | head -n 1); [ -n \"$d\" ] && [ -f \"$d/agents/main/wire.jsonl\" ] && echo yes",
                          "yes", "远端查找 Kimi 会话超时"};
  if (agent == "codebuddy")
    return ExistenceCheck{"find \"${CODEBUDDY_CONFIG_DIR:-$HOME/.codebuddy}/projects\" -maxdepth 2 -type f -name '" + ref +
                              ".jsonl' 2>/dev/null | head -n 1",
                          "", label("查找 CodeBuddy 会话")};
  if (agent == "pi")
    // Pi names a file "<time>_<id>.jsonl": its id is the part after the "_".
    return ExistenceCheck{"find \"${PI_CODING_AGENT_DIR:-$HOME/.pi/agent}/sessions\" -maxdepth 2 -type f \\( -name '" +
                              ref + ".jsonl' -o -name '*_" + ref + ".jsonl' \\) 2>/dev/null | head -n 1",
                          "", label("查找 Pi 会话")};
  if (agent == "gemini")
    return ExistenceCheck{"grep -rl --include='*.json' -F '\"" + ref + "\"' \"${GEMINI_HOME:-$HOME/.gemini}/tmp\" 2>/dev/null | head -n 1",
                          "", label("查找 Gemini 会话")};
  if (agent == "antigravity")
    return ExistenceCheck{"[ -f \"$HOME/.gemini/antigravity-cli/brain/" + ref +
                              "/.system_generated/logs/transcript.jsonl\" ] && echo OK",
                          "OK", label("查找 Antigravity 会话")};
  return std::nullopt;
}

class ShellProviderSessions final : public providers::RemoteProviderSessions {
 public:
  ShellProviderSessions(std::shared_ptr<remote::RemoteShell> shell, std::shared_ptr<RemoteSessionLibrary> claude,
                        std::function<std::optional<RemoteToolEnv>()> tool_env)
      : shell_(std::move(shell)), claude_(std::move(claude)), tool_env_(std::move(tool_env)) {}

  Result<bool> session_exists(const std::string& provider_id, const std::string& ref,
                              const std::string& project_path) override {
    if (provider_id == "claude-code" || provider_id.empty()) {
      // The id becomes part of a path: only a plain name is looked up.
      if (!providers::is_safe_session_id(ref)) return false;
      TRY_ASSIGN(auto r, run(*shell_,
                             std::string("[ -f ") + kProjects + "/" +
                                 shell_single_quote(claude::encode_claude_project_dir(project_path)) + "/" +
                                 shell_single_quote(ref + ".jsonl") + " ] && echo YES; true",
                             kLookupLimit, kDigestCeiling, {}));
      return text::trim(r.out) == "YES";
    }
    // OpenCode keeps no file per session: its own list answers, and the id is
    // compared, never put into a command.
    if (provider_id == "opencode") {
      TRY_ASSIGN(auto ids, opencode_ids());
      return std::find(ids.begin(), ids.end(), ref) != ids.end();
    }
    // The id goes into the script as it is: only a plain name is looked up.
    if (!providers::is_safe_session_id(ref)) return false;
    auto check = existence_check(provider_id, ref);
    if (!check) return false;
    TRY_ASSIGN(auto r, run(*shell_, check->script, kLookupLimit, kDigestCeiling, check->timeout_text));
    const auto out = text::trim(r.out);
    return check->expected.empty() ? !out.empty() : out == check->expected;
  }

  // How many messages each listed transcript holds, counted as the local
  // listing counts them over the lines that can count (a user's or the
  // assistant's record without a tool result), which the host picks out;
  // a transcript is asked for again only once its size or time changed.
  Status<> count_claude_messages(const std::vector<RemoteSessionFile>& files) {
    std::string names;
    {
      std::lock_guard lk(counts_mu_);
      for (const auto& f : files) {
        auto it = counts_.find(f.project_dir + "/" + f.file_name);
        if (it == counts_.end() || it->second.size != f.size || it->second.modified != f.modified)
          names += " " + shell_single_quote("./" + f.project_dir + "/" + f.file_name);
      }
    }
    if (names.empty()) return ok_unit();
    TRY_ASSIGN(auto r, run(*shell_,
                           std::string("cd ") + kProjects + " 2>/dev/null || exit 0; for f in" + names +
                               "; do echo \"===CCFILE===$f\"; grep -E '\"type\": *\"(user|human|assistant)\"' \"$f\" "
                               "2>/dev/null | grep -v -F '\"type\":\"tool_result\"' | base64; done",
                           kScanLimit, kTranscriptCeiling, scan_timeout("统计 Claude 会话消息", kScanLimit)));
    std::map<std::string, std::uint32_t> counted;
    for (std::size_t at = r.out.find("===CCFILE===./"); at != std::string::npos;) {
      const auto line_end = r.out.find('\n', at);
      if (line_end == std::string::npos) break;
      std::string name = r.out.substr(at + 14, line_end - at - 14);
      const auto next = r.out.find("===CCFILE===./", line_end);
      auto lines = decode_b64(std::string_view(r.out).substr(line_end + 1, next == std::string::npos ? std::string::npos
                                                                                                   : next - line_end - 1));
      if (lines.ok()) counted[name] = claude::count_messages_in_lines(*lines);
      at = next;
    }
    std::lock_guard lk(counts_mu_);
    for (const auto& f : files) {
      auto key = f.project_dir + "/" + f.file_name;
      if (auto c = counted.find(key); c != counted.end()) counts_[key] = CountedFile{f.size, f.modified, c->second};
    }
    return ok_unit();
  }

  // A project's Claude Code transcripts as the local listing gives them: the
  // files of its own folder (every folder for an empty path), each with its
  // time and its message count.
  Result<std::vector<CliSession>> list_claude_project(const std::string& project_path) {
    TRY_ASSIGN(auto files, list_remote_claude_session_files(*shell_));
    const std::string folder = claude::encode_claude_project_dir(project_path);
    std::erase_if(files, [&](const RemoteSessionFile& f) {
      return !text::ends_with(f.file_name, ".jsonl") || f.file_name.size() <= 6 ||
             f.file_name.find('/') != std::string::npos || f.project_dir.find("..") != std::string::npos ||
             (!project_path.empty() && f.project_dir != folder);
    });
    TRY(count_claude_messages(files));
    std::lock_guard lk(counts_mu_);
    std::vector<CliSession> out;
    for (const auto& f : files) {
      CliSession s;
      s.id = f.file_name.substr(0, f.file_name.size() - 6);
      s.provider_id = "claude-code";
      s.project_path = f.project_dir;
      s.created_at = s.updated_at = std::to_string(f.modified);
      if (auto c = counts_.find(f.project_dir + "/" + f.file_name); c != counts_.end()) s.message_count = c->second.count;
      s.file_path = "~/.claude/projects/" + f.project_dir + "/" + f.file_name;
      out.push_back(std::move(s));
    }
    providers::sort_newest_first(out);
    return out;
  }

  Result<std::vector<CliSession>> list_sessions(const std::string& provider_id,
                                                const std::string& project_path) override {
    if (provider_id == "codebuddy" || provider_id == "gemini" || provider_id == "pi")
      return list_project_files(provider_id, project_path);
    if (provider_id == "grok") {
      TRY_ASSIGN(auto r, run(*shell_, grok_listing_script(), kLookupLimit, kDigestCeiling, "远端扫描 Grok 会话超时"));
      return parse_remote_grok_listing(r.out, project_path);
    }
    if (provider_id == "antigravity") {
      TRY_ASSIGN(auto r, run(*shell_, antigravity_listing_script(), kLookupLimit, kDigestCeiling,
                             scan_timeout("扫描 Antigravity 会话", kLookupLimit)));
      return parse_remote_antigravity_listing(r.out, project_path);
    }
    if (provider_id == "kimi-code") {
      TRY_ASSIGN(auto r, run(*shell_, kimi_listing_script(), kLookupLimit, kDigestCeiling, "远端读取 Kimi 索引超时"));
      return parse_remote_kimi_listing(r.out, project_path);
    }
    if (provider_id == "opencode") return list_opencode();
    if (provider_id == "claude-code") return list_claude_project(project_path);
    if (provider_id != "codex") return std::vector<CliSession>{};
    TRY_ASSIGN(auto r, run(*shell_, codex_listing_script(), kLookupLimit, kDigestCeiling,
                           "远端扫描 Codex rollout 超时"));
    std::vector<CliSession> out;
    const std::string wanted = claude::normalize_slashes(project_path);
    for (const auto& rec : marker_records(r.out, "===CXSESS===", "---META---")) {
      auto path = field_of(rec, "PATH");
      if (!path) continue;
      const auto lines_at = rec.body.find("---LINES---");
      const std::string_view body = text::trim(std::string_view(rec.body).substr(0, lines_at));
      const auto first_line = text::trim(body.substr(0, body.find('\n')));
      auto meta = providers::parse_codex_session_meta(first_line);
      if (!meta || meta->cwd.empty() || claude::normalize_slashes(meta->cwd) != wanted) continue;
      const auto mtime = epoch_text(int_field(rec, "MTIME"));
      CliSession s;
      s.id = !meta->id.empty() ? meta->id : providers::codex_id_from_rollout_name(file_stem(*path).value_or(""));
      if (s.id.empty()) continue;
      s.provider_id = "codex";
      s.project_path = project_path;
      auto ts = providers::parse_rfc3339(meta->timestamp);
      s.created_at = ts ? epoch_text(*ts) : mtime;
      s.updated_at = mtime;
      s.file_path = *path;
      if (lines_at != std::string::npos)
        if (auto lines = decode_b64(std::string_view(rec.body).substr(lines_at + 11)); lines.ok()) {
          auto facts = providers::codex_listing_facts(text::lossy_utf8(*lines));
          s.title = std::move(facts.title);
          s.message_count = facts.message_count;
        }
      out.push_back(std::move(s));
    }
    return out;
  }

  // CodeBuddy, Gemini and Pi keep a folder per project: its newest files are the sessions.
  Result<std::vector<CliSession>> list_project_files(const std::string& agent, const std::string& project_path) {
    const bool gemini = agent == "gemini";
    std::string script, label;
    if (gemini) {
      script = project_files_script("\"${GEMINI_HOME:-$HOME/.gemini}/tmp/" +
                                        providers::gemini_project_hash(project_path) + "/chats\"",
                                    "*.json", "===GMSESS===",
                                    "grep -o '\"sessionId\"[[:space:]]*:[[:space:]]*\"[^\"]*\"' \"$f\" 2>/dev/null | "
                                    "head -n 1; echo; ");
      label = "扫描 Gemini 会话";
    } else if (agent == "pi") {
      script = project_files_script("\"${PI_CODING_AGENT_DIR:-$HOME/.pi/agent}/sessions/\"" +
                                        shell_single_quote(providers::pi_project_dir_name(project_path)),
                                    "*.jsonl", "===PISESS===", "head -n 1 \"$f\" 2>/dev/null; echo; ");
      label = "扫描 Pi 会话";
    } else {
      script = project_files_script("\"${CODEBUDDY_CONFIG_DIR:-$HOME/.codebuddy}/projects/\"" +
                                        shell_single_quote(providers::codebuddy_project_dir_name(project_path)),
                                    "*.jsonl", "===CBSESS===", "");
      label = "扫描 CodeBuddy 会话";
    }
    TRY_ASSIGN(auto r, run(*shell_, script, kLookupLimit, kDigestCeiling, scan_timeout(label, kLookupLimit)));
    if (agent == "pi") return parse_remote_pi_listing(r.out, project_path);
    std::vector<CliSession> out;
    for (const auto& rec : marker_records(r.out, gemini ? "===GMSESS===" : "===CBSESS===", "---BODY---")) {
      auto file = field_of(rec, "FILE");
      if (!file) continue;
      OptText id = gemini ? quoted_value_after_colon(text::trim(rec.body)) : std::nullopt;
      if (!id) id = file_stem(*file);
      if (!id) continue;
      CliSession s;
      s.id = *id;
      s.provider_id = agent;
      s.project_path = project_path;
      s.created_at = s.updated_at = epoch_text(int_field(rec, "MTIME"));
      s.file_path = *file;
      out.push_back(std::move(s));
    }
    return out;
  }

  // How a command line runs one of the host's agents: the host's PATH
  // exported first, then the program's probed path (else its name), quoted.
  struct ProgramLine {
    std::string prefix;
    std::string exe;
  };
  ProgramLine program_line(const std::string& program) const {
    const auto env = tool_env_ ? tool_env_() : std::nullopt;
    ProgramLine l{{}, program};
    if (env && !env->path.empty()) l.prefix = "export PATH=" + shell_single_quote(env->path) + " && ";
    if (env)
      if (auto it = env->tool_paths.find(program); it != env->tool_paths.end() && !it->second.empty())
        l.exe = it->second;
    l.exe = shell_single_quote(l.exe);
    return l;
  }

  // The agent with its arguments (quoted by the caller), by default under the lookup limit.
  Result<remote::RemoteExec> run_with_path(const std::string& program, const std::string& args,
                                           std::chrono::seconds limit = kLookupLimit,
                                           std::size_t ceiling = kDigestCeiling) {
    const auto l = program_line(program);
    return run(*shell_, l.prefix + l.exe + " " + args, limit, ceiling,
               "远端命令超时（" + std::to_string(limit.count()) + "s）: " + program + " " + args);
  }

  Result<std::vector<std::string>> opencode_ids() {
    TRY_ASSIGN(auto r, run_with_path("opencode", "session list"));
    return providers::opencode_session_ids(r.out);
  }

  // The first three sessions of OpenCode's list, each from its export cut before the messages.
  Result<std::vector<CliSession>> list_opencode() {
    TRY_ASSIGN(auto ids, opencode_ids());
    if (ids.size() > 3) ids.resize(3);
    if (ids.empty()) return std::vector<CliSession>{};
    std::string words;
    for (const auto& id : ids) words += (words.empty() ? "" : " ") + shell_single_quote(id);
    const auto l = program_line("opencode");
    const std::string line = l.prefix + "for __id in " + words + "; do echo '===OCSESS==='; " + l.exe +
                             " export \"$__id\" 2>/dev/null | sed -n '/\"messages\"/q;p'; done";
    TRY_ASSIGN(auto r, run(*shell_, line, kLookupLimit, kDigestCeiling, "远端批量 export 超时"));
    return parse_remote_opencode_exports(r.out);
  }

  Result<OptText> session_title(const std::string& provider_id, const std::string& ref,
                                const std::string&) override {
    if (provider_id == "claude-code" || provider_id.empty()) return claude_->claude_session_title(ref);
    if (provider_id == "codex") {
      TRY(require_plain_id(ref));
      TRY_ASSIGN(auto r, run(*shell_,
                             "f=$(find \"${CODEX_HOME:-$HOME/.codex}/sessions\" -type f -name '*" + ref +
                                 "*.jsonl' 2>/dev/null | head -n 1); [ -n \"$f\" ] || exit 3; " + kCodexUserLines +
                                 " | head -c 262144",
                             kLookupLimit, kDigestCeiling, "远端读取 Codex rollout 超时"));
      if (r.status == 3) return OptText{};
      return providers::codex_title_from_lines(r.out);
    }
    if (provider_id == "codebuddy" || provider_id == "gemini" || provider_id == "grok" || provider_id == "kimi-code") {
      TRY(require_plain_id(ref));
      const auto [script, timeout_text] = title_script(provider_id, ref);
      TRY_ASSIGN(auto r, run(*shell_, script, kLookupLimit, kDigestCeiling, timeout_text));
      // "exit 3": the session's file is not on the host.
      if (r.status == 3) return OptText{};
      return title_from_output(provider_id, r.out);
    }
    return OptText{};
  }

  Result<std::string> search_sessions_json(const std::string& agent, const std::string& query,
                                           std::size_t max_results) override {
    if (agent == "opencode")
      return max_results == 0 ? std::string("[]") : search_opencode_on_host(*shell_, query, max_results);
    auto store = agent_search_store(agent);
    if (!store) return err("远程主机上暂不能搜索此 Agent 的会话: " + agent);
    if (max_results == 0) return std::string("[]");
    return search_on_host(*shell_, *store, query, max_results);
  }

  // The session's file comes over whole into a private temporary copy, where
  // the agent's own reader reads it as it reads this machine's.
  Result<std::vector<providers::CliMessage>> read_messages(const std::string& agent, const std::string& ref,
                                                           const std::string&) override {
    TRY(require_plain_id(ref));
    // OpenCode's messages are in its database: its own export gives them.
    if (agent == "opencode") {
      TRY_ASSIGN(auto r, run_with_path("opencode", "export " + shell_single_quote(ref), kReadLimit, kTranscriptCeiling));
      auto exported = parse_truncated_json_object(r.out);
      if (!exported) return err("远程会话不存在: " + ref);
      return providers::opencode_export_messages(*exported);
    }
    std::string locate;
    if (agent == "codex")
      locate = "f=$(find \"${CODEX_HOME:-$HOME/.codex}/sessions\" -type f -name '*" + ref +
               "*.jsonl' 2>/dev/null | head -n 1); ";
    else if (agent == "grok")
      locate = grok_session_dir_script(ref) + "f=\"$d/updates.jsonl\"; ";
    else if (agent == "kimi-code")
      locate = "d=$(find \"$HOME/.kimi-code/sessions\" -mindepth 2 -maxdepth 2 -type d -name '" + ref +
               "' 2>/dev/null | head -n 1); [ -n \"$d\" ] || exit 3; f=\"$d/agents/main/wire.jsonl\"; ";
    else if (agent == "pi")
      locate = "f=$(find \"${PI_CODING_AGENT_DIR:-$HOME/.pi/agent}/sessions\" -maxdepth 2 -type f \\( -name '" + ref +
               ".jsonl' -o -name '*_" + ref + ".jsonl' \\) 2>/dev/null | head -n 1); ";
    else if (agent == "codebuddy")
      locate = "f=$(find \"${CODEBUDDY_CONFIG_DIR:-$HOME/.codebuddy}/projects\" -maxdepth 2 -type f -name '" + ref +
               ".jsonl' 2>/dev/null | head -n 1); ";
    else if (agent == "gemini")
      locate = "f=$(grep -rl --include='*.json' -F '\"" + ref + "\"' \"${GEMINI_HOME:-$HOME/.gemini}/tmp\" 2>/dev/null | "
               "head -n 1); ";
    else if (agent == "antigravity")
      locate = "f=\"$HOME/.gemini/antigravity-cli/brain/" + ref + "/.system_generated/logs/transcript.jsonl\"; ";
    else
      return err("远程主机上暂不能读取此 Agent 的会话: " + agent);
    TRY_ASSIGN(auto r, run(*shell_, locate + "[ -n \"$f\" ] && [ -f \"$f\" ] || exit 3; base64 < \"$f\"", kReadLimit,
                           kTranscriptCeiling, {}));
    if (r.status == 3) return err("远程会话文件不存在: " + ref);
    if (r.status != 0)
      return err("远程读取失败 (exit=" + std::to_string(r.status) + ")：" + std::string(text::trim(r.err)));
    TRY_ASSIGN(auto bytes, decode_b64(r.out));
    auto dir = providers::private_temp_dir("brinvel-remote-sessions");
    if (!dir.ok()) return err("写入临时文件失败: " + dir.error().message());
    const stdfs::path copy = *dir / ("read-" + uuid::new_v4());
    auto w = providers::write_new_private_file(copy, bytes);
    if (!w.ok() || !*w) return err("写入临时文件失败: " + (w.ok() ? std::string("File exists") : w.error().message()));
    Result<std::vector<providers::CliMessage>> messages = std::vector<providers::CliMessage>{};
    if (agent == "codex") messages = providers::read_codex_rollout_messages(copy);
    else if (agent == "grok") messages = providers::read_grok_updates(copy);
    else if (agent == "kimi-code") messages = providers::scan_kimi_wire(copy).messages;
    else if (agent == "pi") messages = providers::PiProvider().read_messages_of_file(copy);
    else if (agent == "codebuddy") messages = providers::CodeBuddyProvider().read_messages_of_file(copy);
    else if (agent == "antigravity")
      messages = providers::antigravity_messages_of(providers::transcript_entries_of_file(copy));
    else if (auto chat = providers::read_gemini_session_file(copy)) messages = providers::gemini_messages_of(*chat);
    else messages = err("Gemini 会话文件解析失败: " + ref);
    ::unlink(copy.c_str());
    return messages;
  }

  // What each agent's title is read from on the host, and its time-out text.
  static std::pair<std::string, std::string> title_script(const std::string& agent, const std::string& ref) {
    const auto session_dir = [&](const std::string& root) {
      return "d=$(find \"" + root + "\" -mindepth 2 -maxdepth 2 -type d -name '" + ref +
             "' 2>/dev/null | head -n 1); [ -n \"$d\" ] || exit 3; ";
    };
    if (agent == "codebuddy")
      return {"f=$(find \"${CODEBUDDY_CONFIG_DIR:-$HOME/.codebuddy}/projects\" -maxdepth 2 -type f -name '" + ref +
                  ".jsonl' 2>/dev/null | head -n 1); [ -n \"$f\" ] || exit 3; head -c 65536 \"$f\"",
              scan_timeout("读取 CodeBuddy 会话", kLookupLimit)};
    if (agent == "gemini")
      return {"f=$(grep -rl --include='*.json' -F '\"" + ref +
                  "\"' \"${GEMINI_HOME:-$HOME/.gemini}/tmp\" 2>/dev/null | head -n 1); [ -n \"$f\" ] || exit 3; "
                  "head -c 2097152 \"$f\"",
              scan_timeout("读取 Gemini 会话", kLookupLimit)};
    if (agent == "grok")
      return {grok_session_dir_script(ref) +
                  "echo '---SUMMARY---'; cat \"$d/summary.json\" 2>/dev/null; echo; echo '---FIRSTUSER---'; "
                  "grep -m 1 -F 'user_message_chunk' \"$d/updates.jsonl\" 2>/dev/null | head -c 262144",
              "远端读取 Grok 会话超时"};
    return {session_dir("$HOME/.kimi-code/sessions") +
                "grep -m 1 -F '\"turn.prompt\"' \"$d/agents/main/wire.jsonl\" 2>/dev/null | head -c 262144",
            "远端读取 Kimi 会话超时"};
  }

  static OptText title_from_output(const std::string& agent, const std::string& out) {
    if (agent == "codebuddy") return providers::transcript_lines_title(out);
    if (agent == "gemini") {
      auto chat = providers::parse_json_line(text::trim(out));
      return chat ? providers::first_message_preview(*chat) : std::nullopt;
    }
    if (agent == "grok") {
      const auto at = out.find("---SUMMARY---");
      const std::string rest = at == std::string::npos ? std::string() : out.substr(at + 13);
      const auto split = rest.find("---FIRSTUSER---");
      auto summary = providers::parse_json_line(text::trim(rest.substr(0, split)));
      if (!summary) return std::nullopt;
      const std::string first_user = split == std::string::npos ? std::string() : rest.substr(split + 15);
      return providers::pick_summary_title(*summary, providers::acp_user_message_text(first_user));
    }
    for (auto raw : text::split(out, '\n')) {
      auto line = text::trim(raw);
      // Lines carrying tool snapshots are long and never hold the prompt.
      if (line.size() > 4096 && (line.find("\"llm.tools_snapshot\"") != std::string_view::npos ||
                                 line.find("\"profile.bind\"") != std::string_view::npos))
        continue;
      auto event = providers::parse_json_line(line);
      if (!event) continue;
      if (auto title = providers::prompt_text_from_event(*event)) return title;
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<remote::RemoteShell> shell_;
  std::shared_ptr<RemoteSessionLibrary> claude_;
  std::function<std::optional<RemoteToolEnv>()> tool_env_;
  // The message counts of the host's transcripts, by "<folder>/<file>", with
  // the size and time they were counted at.
  struct CountedFile {
    std::uint64_t size = 0, modified = 0;
    std::uint32_t count = 0;
  };
  std::mutex counts_mu_;
  std::map<std::string, CountedFile> counts_;
};

}  // namespace

std::vector<RemoteSessionFile> parse_remote_session_files(std::string_view output) {
  const auto number = [](std::string_view t) -> std::uint64_t {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    std::uint64_t v = 0;
    if (t.empty()) return 0;
    for (char c : t) {
      if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return 0;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  std::vector<RemoteSessionFile> out;
  const std::string decoded = text::lossy_utf8(output);
  for (auto raw : text::split(decoded, '\n')) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "<relative path> <time> <size>", split from the right: the path may hold blanks.
    const auto last = line.rfind(' ');
    if (last == std::string_view::npos || last == 0) continue;
    const auto middle = line.rfind(' ', last - 1);
    if (middle == std::string_view::npos) continue;
    const auto rel = line.substr(0, middle);
    const auto slash = rel.find('/');
    if (slash == std::string_view::npos) continue;
    out.push_back({std::string(rel.substr(0, slash)), std::string(rel.substr(slash + 1)),
                   number(line.substr(middle + 1, last - middle - 1)), number(line.substr(last + 1))});
  }
  return out;
}

static std::string remote_claude_listing_script() {
  return "cd \"$HOME/.claude/projects\" 2>/dev/null || exit 0;\n"
         "for proj in */; do\n"
         "proj=${proj%/}\n"
         "for f in \"$proj\"/*.jsonl; do\n"
         "[ -f \"$f\" ] || continue\n"
         // The folders begin with "-" (Claude Code's spelling of "/"): stat
         // reads the path as "./" + it, never as an option. One stat gives
         // the time and the size (GNU's form, else BSD's).
         "st=$(stat -c '%Y %s' \"./$f\" 2>/dev/null || stat -f '%m %z' \"./$f\" 2>/dev/null || echo '0 0')\n"
         "echo \"$f $st\"\n"
         "done\n"
         "done\n";
}

Result<std::vector<RemoteSessionFile>> list_remote_claude_session_files(remote::RemoteShell& shell) {
  TRY_ASSIGN(auto r, run(shell, remote_claude_listing_script(), kScanLimit, kDigestCeiling,
                         scan_timeout("扫描 Claude 会话", kScanLimit)));
  return parse_remote_session_files(r.out);
}

std::vector<ClaudeSession> claude_sessions_of(const std::vector<RemoteSessionFile>& files) {
  std::vector<ClaudeSession> out;
  for (const auto& f : files)
    if (text::ends_with(f.file_name, ".jsonl") && f.file_name.size() > 6 && f.file_name.find('/') == std::string::npos)
      out.push_back({f.file_name.substr(0, f.file_name.size() - 6), f.project_dir, std::to_string(f.modified)});
  return out;
}

Status<> delete_remote_session_file(remote::RemoteShell& shell, const std::string& session_id) {
  const bool plain = !session_id.empty() && std::all_of(session_id.begin(), session_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!plain) return err("非法的会话 ID: " + session_id);
  TRY(run(shell,
          "find \"$HOME/.claude/projects\" -type f -name '" + session_id + ".jsonl' -delete 2>/dev/null; true",
          kLookupLimit, kDigestCeiling, {}));
  return ok_unit();
}

Result<std::optional<std::string>> read_remote_claude_project_file(remote::RemoteShell& shell,
                                                                   const std::string& project_dir,
                                                                   const std::string& file_name) {
  if (project_dir.find("..") != std::string::npos || file_name.find("..") != std::string::npos ||
      file_name.find('/') != std::string::npos)
    return err("非法的项目/文件名");
  const std::string word = remote::remote_path_word("$HOME/.claude/projects/" + project_dir + "/" + file_name);
  // Base64 keeps every byte intact through the channel; 44: no such file.
  TRY_ASSIGN(auto r, run(shell, "f=" + word + "; [ -f \"$f\" ] || exit 44; base64 < \"$f\"", kReadLimit,
                         kTranscriptCeiling, {}));
  if (r.status == 44) return std::optional<std::string>{};
  if (r.status != 0)
    return err("远程读取失败 (exit=" + std::to_string(r.status) + ")：" + std::string(text::trim(r.err)));
  TRY_ASSIGN(auto bytes, decode_b64(r.out));
  return std::optional<std::string>(std::move(bytes));
}

std::vector<CliSession> parse_remote_codex_scan(const std::string& output, const std::optional<std::string>& project) {
  std::vector<CliSession> out;
  const std::string wanted = project ? claude::normalize_slashes(*project) : std::string();
  for (const auto& rec : marker_records(output, "===CXSESS===", "---BODY---")) {
    auto file = field_of(rec, "FILE");
    if (!file) continue;
    auto cwd = json_string_field(rec, "CWD");
    auto stem = file_stem(*file);
    if (cwd.empty() || !stem) continue;
    if (project && claude::normalize_slashes(cwd) != wanted) continue;
    auto id = providers::codex_id_from_rollout_name(*stem);
    if (id.empty()) continue;
    const auto mtime = epoch_text(int_field(rec, "MTIME"));
    CliSession s;
    s.id = id;
    s.provider_id = "codex";
    s.project_path = cwd;
    auto ts = providers::parse_rfc3339(json_string_field(rec, "TS"));
    s.created_at = ts ? epoch_text(*ts) : mtime;
    // The last record's own time, as the local discovery dates a rollout.
    auto last = providers::parse_rfc3339(json_string_field(rec, "LAST"));
    s.updated_at = last ? epoch_text(*last) : mtime;
    if (auto lines = decode_b64(rec.body); lines.ok()) {
      auto facts = providers::codex_listing_facts(text::lossy_utf8(*lines));
      s.title = std::move(facts.title);
      s.message_count = facts.message_count;
    }
    s.file_path = *file;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<CliSession> parse_remote_grok_listing(const std::string& output, const std::string& project) {
  std::vector<CliSession> out;
  const std::string wanted = providers::normalize_project_path(project);
  for (const auto& rec : marker_records(output, "===GKSESS===", "---SUMMARY---")) {
    auto dir = field_of(rec, "DIR");
    if (!dir || dir->empty()) continue;
    auto summary = providers::parse_json_line(text::trim(rec.body));
    if (!summary) continue;
    auto cwd = providers::session_cwd_from_info(*summary);
    if (!cwd || providers::normalize_project_path(*cwd) != wanted) continue;
    CliSession s;
    s.id = providers::grok_session_info(*summary, *dir);
    if (s.id.empty()) continue;
    const auto mtime = epoch_text(int_field(rec, "MTIME"));
    s.provider_id = "grok";
    s.project_path = project;
    s.title = providers::pick_summary_title(*summary, std::nullopt);
    s.created_at = providers::timestamp_text_from_keys(*summary, {"created_at", "createdAt"});
    if (s.created_at.empty()) s.created_at = mtime;
    s.updated_at = providers::timestamp_text_from_keys(*summary, {"updated_at", "updatedAt"});
    if (s.updated_at.empty()) s.updated_at = mtime;
    s.file_path = *dir;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<CliSession> parse_remote_pi_listing(const std::string& output, const std::string& project) {
  std::vector<CliSession> out;
  const std::string wanted = providers::strip_trailing_slashes(project);
  for (const auto& rec : marker_records(output, "===PISESS===", "---BODY---")) {
    auto file = field_of(rec, "FILE");
    if (!file || file->empty()) continue;
    const auto slash = file->rfind('/');
    // The id is what the local store reads from the name: after the time and its "_".
    auto id = providers::pi_session_id_of(slash == std::string::npos ? *file : file->substr(slash + 1));
    if (!id) id = file_stem(*file);
    if (!id) continue;
    auto info = providers::pi_session_info_from_lines(text::trim(rec.body));
    if (info.working_directory && providers::strip_trailing_slashes(*info.working_directory) != wanted) continue;
    const auto mtime = epoch_text(int_field(rec, "MTIME"));
    CliSession s;
    s.id = *id;
    s.provider_id = "pi";
    s.project_path = project;
    s.title = info.title;
    s.created_at = info.created_at.value_or(mtime);
    s.updated_at = mtime;
    s.message_count = info.message_count;
    s.file_path = *file;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<CliSession> parse_remote_antigravity_listing(const std::string& output, const std::string& project) {
  std::vector<CliSession> out;
  const std::string wanted = claude::normalize_slashes(project);
  for (const auto& rec : marker_records(output, "===AGSESS===", "---WS---")) {
    auto id = field_of(rec, "ID");
    const auto head_at = rec.body.find("---HEAD---");
    if (!id || id->empty() || head_at == std::string::npos) continue;
    auto workspace = providers::file_uri_to_path(text::trim(std::string_view(rec.body).substr(0, head_at)));
    if (!workspace || claude::normalize_slashes(*workspace) != wanted) continue;
    std::vector<providers::AgyTranscriptEntry> steps;
    for (auto line : text::split(std::string_view(rec.body).substr(head_at + 10), '\n'))
      if (auto e = providers::parse_agy_transcript_entry(text::trim(line))) steps.push_back(std::move(*e));
    std::stable_sort(steps.begin(), steps.end(),
                     [](const auto& a, const auto& b) { return a.step_index < b.step_index; });
    const auto mtime = epoch_text(int_field(rec, "MTIME"));
    CliSession s;
    s.id = *id;
    s.provider_id = "antigravity";
    s.project_path = project;
    s.title = providers::antigravity_user_input_text(steps);
    s.created_at = !steps.empty() && !steps.front().created_at.empty() ? steps.front().created_at : mtime;
    s.updated_at = mtime;
    const auto count = int_field(rec, "COUNT");
    s.message_count = count > 0 && count <= UINT32_MAX ? static_cast<std::uint32_t>(count) : 0;
    out.push_back(std::move(s));
  }
  return out;
}

// The local reader would open whatever folder a line names, so a line the
// copy cannot hold is dropped rather than followed.
Status<> map_kimi_index_into_copy(const stdfs::path& copy, const std::vector<std::string>& host_roots) {
  const auto index = copy / "session_index.jsonl";
  std::error_code ec;
  if (!stdfs::is_regular_file(index, ec)) return ok_unit();
  auto text = fs::read_file(index);
  if (!text.ok()) return err("写入临时文件失败: " + text.error().message());
  std::string kept;
  for (auto line : text::split(*text, '\n')) {
    Json j = Json::parse(line.begin(), line.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    auto dir = j.find("sessionDir");
    if (dir == j.end() || !dir->is_string()) continue;
    std::string host_dir = dir->get<std::string>();
    while (host_dir.size() > 1 && host_dir.back() == '/') host_dir.pop_back();
    std::optional<stdfs::path> local;
    for (const auto& root : host_roots) {
      if (root.empty() || root.front() != '/' || !text::starts_with(host_dir, root + "/")) continue;
      if (auto parts = plain_relative_path("./" + host_dir.substr(root.size() + 1))) {
        local = copy;
        for (const auto& part : *parts) *local /= part;
        break;
      }
    }
    if (!local) continue;
    *dir = local->string();
    kept += j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  }
  stdfs::remove(index, ec);
  auto w = providers::write_new_private_file(index, kept);
  if (!w.ok()) return err("写入临时文件失败: " + w.error().message());
  return ok_unit();
}

std::vector<CliSession> parse_remote_kimi_listing(const std::string& output, const std::string& project) {
  const auto idx_at = output.find("===KIMIIDX===");
  const std::string rest = idx_at == std::string::npos ? std::string() : output.substr(idx_at + 13);
  const auto times_at = rest.find("===KIMIMTIME===");
  const std::string index = rest.substr(0, times_at);
  const std::string times = times_at == std::string::npos ? std::string() : rest.substr(times_at + 15);
  // Session id (the folder four steps above "wire.jsonl") to its log's time.
  std::map<std::string, std::int64_t> wire_time;
  for (auto raw : text::split(times, '\n')) {
    auto line = text::trim(raw);
    const auto space = line.find(' ');
    if (line.empty() || space == std::string_view::npos) continue;
    const auto secs_text = line.substr(0, std::min(space, line.find('.')));
    std::int64_t secs = 0;
    try {
      std::size_t used = 0;
      secs = std::stoll(std::string(secs_text), &used);
      if (used != secs_text.size()) secs = 0;
    } catch (...) {
      secs = 0;
    }
    std::string path(line.substr(space + 1));
    while (!path.empty() && path.back() == '/') path.pop_back();
    auto parts = text::split(path, '/');
    if (parts.size() > 3 && parts.back() == "wire.jsonl") wire_time[std::string(parts[parts.size() - 4])] = secs;
  }
  const std::string wanted = providers::normalize_project_path(project);
  std::vector<CliSession> out;
  for (auto line : text::split(index, '\n')) {
    auto e = providers::parse_kimi_session_index_entry(line);
    if (!e || e->work_dir.empty() || providers::normalize_project_path(e->work_dir) != wanted) continue;
    auto t = wire_time.find(e->session_id);
    if (t == wire_time.end()) continue;
    CliSession s;
    s.id = e->session_id;
    s.provider_id = "kimi-code";
    s.project_path = project;
    s.created_at = s.updated_at = epoch_text(t->second);
    s.file_path = e->session_dir.string();
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const CliSession& a, const CliSession& b) { return a.updated_at > b.updated_at; });
  return out;
}

std::optional<Json> parse_truncated_json_object(std::string_view text) {
  const auto open = text.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view from = text.substr(open);
  Json j = Json::parse(from.begin(), from.end(), nullptr, false);
  if (!j.is_discarded()) return j;
  std::string closed(from);
  while (!closed.empty() && std::isspace(static_cast<unsigned char>(closed.back()))) closed.pop_back();
  if (!closed.empty() && closed.back() == ',') closed.pop_back();
  closed += '}';
  j = Json::parse(closed, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::vector<CliSession> parse_remote_opencode_exports(const std::string& output) {
  std::vector<CliSession> out;
  std::size_t at = output.find("===OCSESS===");
  while (at != std::string::npos) {
    const std::size_t from = at + 12;
    const std::size_t next = output.find("===OCSESS===", from);
    const auto piece = text::trim(std::string_view(output).substr(from, next == std::string::npos ? std::string::npos
                                                                                                  : next - from));
    at = next;
    if (piece.empty()) continue;
    auto j = parse_truncated_json_object(piece);
    if (!j || !j->is_object()) continue;
    auto info = j->find("info");
    if (info == j->end() || !info->is_object()) continue;
    auto id = info->find("id");
    if (id == info->end() || !id->is_string()) continue;
    CliSession s;
    s.id = id->get<std::string>();
    s.provider_id = "opencode";
    if (auto d = info->find("directory"); d != info->end() && d->is_string()) s.project_path = d->get<std::string>();
    if (auto t = info->find("title"); t != info->end() && t->is_string() && !t->get<std::string>().empty())
      s.title = t->get<std::string>();
    std::int64_t created = 0, updated = 0;
    bool has_updated = false;
    if (auto time = info->find("time"); time != info->end() && time->is_object()) {
      if (auto c = time->find("created"); c != time->end() && c->is_number_integer()) created = c->get<std::int64_t>();
      if (auto u = time->find("updated"); u != time->end() && u->is_number_integer()) {
        updated = u->get<std::int64_t>();
        has_updated = true;
      }
    }
    s.created_at = providers::format_timestamp_ms(created);
    s.updated_at = providers::format_timestamp_ms(has_updated ? updated : created);
    out.push_back(std::move(s));
  }
  return out;
}

RemoteHost shell_remote_host(std::shared_ptr<remote::RemoteShell> shell, std::string host_id,
                             std::shared_ptr<platform::AppState> state,
                             std::function<std::optional<RemoteToolEnv>()> tool_env) {
  auto library = std::make_shared<ShellSessionLibrary>(shell, std::move(host_id), std::move(state));
  auto providers_side = std::make_shared<ShellProviderSessions>(shell, library, std::move(tool_env));
  return RemoteHost{library, providers_side};
}

}  // namespace brinvel::sessions
