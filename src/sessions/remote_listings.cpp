// The scripts that list each agent's sessions on a host, and the readers of
// what they print: marker-delimited records read as the local listing reads
// the same files.
#include "sessions/remote_library.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>

#include "agents/agent.h"
#include "agents/paths.h"
#include "base/log.h"
#include "base/text.h"
#include "providers/antigravity/protobuf.h"
#include "providers/antigravity/provider.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/codex/provider.h"
#include "providers/grok/provider.h"
#include "providers/kimi_code/provider.h"
#include "providers/opencode/provider.h"
#include "providers/pi/provider.h"
#include "providers/store_common.h"
#include "providers/utils.h"
#include "sessions/remote_library_parts.h"

namespace brinvel::sessions {

namespace {

namespace claude = providers::claude;
using providers::CliSession;
using OptText = std::optional<std::string>;

// ---- scripts ------------------------------------------------------------------------

// The newest `n` entries a find expression names under `root` (a script
// word), newest first, each ended by a NUL so that no byte of a name (a line
// feed among them) splits or joins one: "<secs> <path>" with `with_times`,
// else the path. The swaps make each entry one line for sort and head (a
// line feed of a name stands as a NUL meanwhile) and back. A find without
// -printf (BSD) has each entry's stat asked.
std::string newest_entries(const std::string& root, const std::string& expr, int n, bool with_times) {
  return "{ if find " + root + " -maxdepth 0 -printf '' >/dev/null 2>&1; then find " + root + " " + expr +
         " -printf '%T@ %p\\0'; else find " + root + " " + expr +
         " -exec sh -c 'for p in \"$@\"; do printf \"%s %s\\0\" \"$(stat -c %Y \"$p\" 2>/dev/null || "
         "stat -f %m \"$p\" 2>/dev/null || echo 0)\" \"$p\"; done' sh {} +; fi; } 2>/dev/null"
         " | tr '\\n\\0' '\\0\\n' | sort -rn | head -n " + std::to_string(n) +
         (with_times ? "" : " | cut -d' ' -f2-") + " | tr '\\n\\0' '\\0\\n'";
}

// `body` run for each of the newest entries (as newest_entries picks them)
// with its path in `var`: the paths are the arguments of a shell of their
// own, never read back from text; the variables it reads must be exported.
std::string each_newest(const std::string& root, const std::string& expr, int n, const std::string& var,
                        const std::string& body) {
  return newest_entries(root, expr, n, false) + " | xargs -0 sh -c " +
         text::shell_single_quote("for " + var + " in \"$@\"; do " + body + " done") + " sh; ";
}

// A name as a record's field: its bytes in base64, so that a line feed or
// any other byte of it stays inside the field (read by name_of).
std::string name_field(const char* key, const char* var) {
  return std::string("echo \"") + key + ":$(printf '%s' \"$" + var + "\" | base64 | tr -d '\\n')\"; ";
}

constexpr const char* kListingsTarget = "brinvel_lib::sessions::remote_listings";
constexpr const char* kMtime = "mt=$(stat -c '%Y' \"$f\" 2>/dev/null || stat -f '%m' \"$f\" 2>/dev/null || echo 0); ";
// The file's birth, where the host's stat knows it (0 where its file system keeps none).
constexpr const char* kBorn = "echo \"BORN:$(stat -c '%W' \"$f\" 2>/dev/null || echo 0)\"; ";

// A rollout's lines that can carry a title or a message (every other line
// changes neither), in base64, for the local listing's own reading of them.
constexpr const char* kCodexListedLines =
    "grep -F -e turn_context -e user_message -e '\"user\"' -e '\"assistant\"' \"$f\" 2>/dev/null | base64";

}  // namespace

// ---- marker records ---------------------------------------------------------------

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

OptText name_of(const MarkerRecord& r, const char* key) {
  auto v = field_of(r, key);
  if (!v) return std::nullopt;
  auto bytes = decode_b64(*v);
  if (!bytes.ok() || bytes->empty()) return std::nullopt;
  return std::move(*bytes);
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

std::optional<std::time_t> host_file_time(std::int64_t secs) {
  if (secs <= 0) return std::nullopt;
  return static_cast<std::time_t>(secs);
}

std::string codex_scan_script() {
  return std::string("D=\"" + std::string(agents::kCodex.remote_home) + "/sessions\"; [ -d \"$D\" ] || exit 0; ") +
         each_newest("\"$D\"", "-type f -name 'rollout-*.jsonl'", 250, "f",
                     "[ -f \"$f\" ] || continue; " + std::string(kMtime) +
                         "H=$(head -n 1 \"$f\" 2>/dev/null); echo '===CXSESS==='; " + name_field("FILE", "f") +
                         "echo \"MTIME:$mt\"; "
                         "echo \"CWD:$(printf '%s' \"$H\" | grep -o '\"cwd\":[[:space:]]*\"[^\"]*\"' | head -n 1)\"; "
                         // The first record's own time, as this machine's discovery dates a
                         // conversation by its records.
                         "echo \"TS:$(printf '%s' \"$H\" | grep -o '\"timestamp\":[[:space:]]*\"[^\"]*\"' | head -n 1)\"; "
                         "echo \"LAST:$(tail -n 1 \"$f\" 2>/dev/null | grep -o '\"timestamp\":[[:space:]]*\"[^\"]*\"' | head -n 1)\"; "
                         "echo '---BODY---'; " +
                         kCodexListedLines + ";");
}

// The five newest rollouts with their first line (the session's own record)
// and, in base64, the lines the local listing reads for a title and a
// message count (every other line changes neither).
std::string codex_listing_script() {
  return std::string("D=\"" + std::string(agents::kCodex.remote_home) + "/sessions\"; [ -d \"$D\" ] || exit 0; ") +
         each_newest("\"$D\"", "-type f -name 'rollout-*.jsonl'", 5, "f",
                     "[ -f \"$f\" ] || continue; " + std::string(kMtime) + "echo '===CXSESS==='; " +
                         name_field("PATH", "f") + "echo \"MTIME:$mt\"; echo '---META---'; head -n 1 \"$f\"; "
                         "echo; echo '---LINES---'; " + kCodexListedLines + ";");
}

// The twelve newest session files of one project's folder `dir` (a script
// expression), each as a section under `marker` with the body `body`.
std::string project_files_script(const std::string& dir, const std::string& pattern, const std::string& marker,
                                 const std::string& body) {
  return "D=" + dir + "; [ -d \"$D\" ] || exit 0; " +
         each_newest("\"$D\"", "-maxdepth 1 -type f -name '" + pattern + "'", 12, "f",
                     std::string(kMtime) + "echo '" + marker + "'; " + name_field("FILE", "f") +
                         "echo \"MTIME:$mt\"; echo '---BODY---'; " + body);
}

// The twelve newest Grok session folders with their whole summary.json.
std::string grok_listing_script() {
  return "R=\"" + agents::remote_path(agents::kGrok, "sessions") + "\"; [ -d \"$R\" ] || exit 0; " +
         each_newest("\"$R\"", "-mindepth 2 -maxdepth 2 -type d", 12, "d",
                     "f=\"$d/summary.json\"; [ -f \"$f\" ] || continue; " + std::string(kMtime) +
                         "echo '===GKSESS==='; " + name_field("DIR", "d") + "echo \"MTIME:$mt\"; " + kBorn +
                         "echo '---SUMMARY---'; cat \"$f\" 2>/dev/null; echo; echo '---FIRSTUSER---'; "
                         "grep -m 1 -F 'user_message_chunk' \"$d/updates.jsonl\" 2>/dev/null | head -c 262144; echo;");
}

// The twelve newest Antigravity conversations: the workspace URI their
// database names, and the head of their transcript.
std::string antigravity_listing_script() {
  return std::string("R=\"" + std::string(agents::kAntigravity.remote_home) + "\"; [ -d \"$R\" ] || exit 0; export R; ") +
         each_newest("\"$R/brain\"", "-mindepth 1 -maxdepth 1 -type d", 12, "d",
                     "f=\"$d/.system_generated/logs/transcript.jsonl\"; [ -f \"$f\" ] || continue; id=$(basename \"$d\"); " +
                         std::string(kMtime) +
                         "echo '===AGSESS==='; echo \"ID:$id\"; echo \"MTIME:$mt\"; echo '---WS---'; "
                         "grep -a -o -m 1 'file:///[A-Za-z0-9_%./~-]*' \"$R/conversations/$id.db\" 2>/dev/null | head -n 1; "
                         "echo '---HEAD---'; head -c 8192 \"$f\" 2>/dev/null; echo;");
}

// The tail of Kimi Code's session index and the times of the 48 newest wire
// logs, each "<secs> <path>" ended by a NUL.
std::string kimi_listing_script() {
  return "H=\"" + std::string(agents::kKimiCode.remote_home) +
         "\"; [ -f \"$H/session_index.jsonl\" ] || exit 0; echo '===KIMIIDX==='; "
         "tail -c 262144 \"$H/session_index.jsonl\" 2>/dev/null; echo; echo '===KIMIMTIME==='; " +
         newest_entries("\"$H/sessions\"", "-mindepth 3 -maxdepth 5 -type f -name wire.jsonl", 48, true);
}

std::string gemini_chat_tests() {
  std::string tests;
  for (const char* pattern : providers::kGeminiChatFilePatterns)
    tests += std::string(tests.empty() ? "" : " -o ") + "-path '*/chats/" + pattern + "'";
  return "-mindepth 3 -maxdepth 3 -type f \\( " + tests + " \\)";
}

std::string gemini_projects_pick() { return "[ -f ./projects.json ] && printf '=%s\\0' ./projects.json"; }

std::string gemini_session_pick(const std::string& ref) {
  return "find ./tmp " + gemini_chat_tests() + " -exec grep -l --null -F -e '\"" + ref + "\"' {} +";
}

std::vector<CliSession> parse_remote_codex_scan(const std::string& output, const std::optional<std::string>& project) {
  std::vector<CliSession> out;
  const std::string wanted = project ? claude::normalize_slashes(*project) : std::string();
  for (const auto& rec : marker_records(output, "===CXSESS===", "---BODY---")) {
    auto file = name_of(rec, "FILE");
    if (!file) continue;
    auto cwd = json_string_field(rec, "CWD");
    auto stem = file_stem(*file);
    if (cwd.empty() || !stem) continue;
    if (project && claude::normalize_slashes(cwd) != wanted) continue;
    auto id = providers::codex_id_from_rollout_name(*stem);
    if (id.empty()) continue;
    const auto mtime_sec = int_field(rec, "MTIME");
    const auto mtime = epoch_text(mtime_sec);
    CliSession s;
    s.id = id;
    s.provider_id = agents::kCodex.id;
    s.project_path = cwd;
    s.created_at = providers::codex_created_at(json_string_field(rec, "TS"), static_cast<std::time_t>(mtime_sec));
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
    auto dir = name_of(rec, "DIR");
    if (!dir || dir->empty()) continue;
    const auto first_user_at = rec.body.find("---FIRSTUSER---");
    auto summary = providers::parse_json_line(text::trim(std::string_view(rec.body).substr(0, first_user_at)));
    if (!summary) continue;
    auto cwd = providers::session_cwd_from_info(*summary);
    if (!cwd || providers::normalize_project_path(*cwd) != wanted) continue;
    CliSession s;
    s.id = providers::grok_session_info(*summary, *dir);
    if (s.id.empty()) continue;
    s.provider_id = agents::kGrok.id;
    s.project_path = project;
    s.title = providers::grok_title_of(*summary, [&]() -> std::optional<std::string> {
      if (first_user_at == std::string::npos) return std::nullopt;
      return rec.body.substr(first_user_at + 15);
    });
    providers::date_grok_session(s, *summary,
                                 {host_file_time(int_field(rec, "BORN")), host_file_time(int_field(rec, "MTIME"))});
    s.file_path = *dir;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<CliSession> parse_remote_pi_listing(
    const std::string& output, const std::string& project,
    const std::function<Result<providers::PiSessionInfo>(const std::string& id)>& read_whole) {
  std::vector<CliSession> out;
  const std::string wanted = providers::strip_trailing_slashes(project);
  for (const auto& rec : marker_records(output, "===PISESS===", "---BODY---")) {
    auto file = name_of(rec, "FILE");
    if (!file || file->empty()) continue;
    const auto slash = file->rfind('/');
    // The id is what the local store reads from the name: after the time and its "_".
    auto id = providers::pi_session_id_of(slash == std::string::npos ? *file : file->substr(slash + 1));
    if (!id) id = file_stem(*file);
    if (!id) continue;
    std::string_view body = text::trim(rec.body);
    const bool cut = text::starts_with(body, kPiHeadOnly);
    if (cut) body.remove_prefix(kPiHeadOnly.size());
    auto info = providers::pi_session_info_of_text(body);
    if (info.working_directory && providers::strip_trailing_slashes(*info.working_directory) != wanted) continue;
    if (cut && read_whole) {
      // Whatever the whole file does not tell keeps what the header told.
      if (auto whole = read_whole(*id); whole.ok()) {
        info.title = whole->title;
        info.message_count = whole->message_count;
        if (whole->created_at) info.created_at = whole->created_at;
      } else {
        log::warn(kListingsTarget, "[remote] Pi 会话 " + *id + " 未能整读，计数缺失: " + whole.error().text());
      }
    }
    const auto mtime = epoch_text(int_field(rec, "MTIME"));
    CliSession s;
    s.id = *id;
    s.provider_id = agents::kPi.id;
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
    CliSession s;
    s.id = *id;
    s.provider_id = agents::kAntigravity.id;
    s.project_path = project;
    s.title = providers::antigravity_user_input_text(steps);
    // Dated again by the whole transcript when it comes over (count_by_reader).
    providers::date_antigravity_session(s, steps, {std::nullopt, host_file_time(int_field(rec, "MTIME"))});
    // The count is the reader's, on the whole transcript (count_by_reader).
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<CliSession> parse_remote_kimi_listing(const std::string& output, const std::string& project) {
  const auto idx_at = output.find("===KIMIIDX===");
  const std::string rest = idx_at == std::string::npos ? std::string() : output.substr(idx_at + 13);
  const auto times_at = rest.find("===KIMIMTIME===");
  const std::string index = rest.substr(0, times_at);
  const std::string times = times_at == std::string::npos ? std::string() : rest.substr(times_at + 15);
  // Session id (the folder four steps above "wire.jsonl") to its log's time.
  std::map<std::string, std::int64_t> wire_time;
  // Each entry ends with a NUL (a name may hold a line feed); only the first
  // follows the marker's line end, and a path begins with its "/".
  for (auto raw : text::split(times, '\0')) {
    auto line = raw.substr(std::min(raw.size(), raw.find_first_not_of(" \t\r\n")));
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
    s.provider_id = agents::kKimiCode.id;
    s.project_path = project;
    // Dated by the log's copy and the state beside it (count_by_reader).
    s.updated_at = epoch_text(t->second);
    s.file_path = e->session_dir.string();
    out.push_back(std::move(s));
  }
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
    s.provider_id = agents::kOpenCodeData.id;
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
    // Counted by the reader of its export, as the local listing counts the
    // same messages in the database.
    s.message_count = providers::conversation_message_count(providers::opencode_export_messages(*j));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace brinvel::sessions
