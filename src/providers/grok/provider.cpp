/*
 * Reads Grok's sessions from disk and turns them into listings, messages, titles, search hits and
 * token totals, and also builds the command that starts the agent. A session is a folder two
 * levels below the sessions folder whose summary.json can be read; that summary supplies the id,
 * working directory, dates and title candidates. Messages and usage come from updates.jsonl, with
 * chat_history.jsonl as the fallback for messages. Lookups by id or project read the summaries
 * afresh on every call, so results follow the disk and cost grows with the number of sessions.
 */
#include "providers/grok/provider.h"
#include "agents/paths.h"

#include <algorithm>

#include "base/casefold.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/text.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/enhanced_path.h"
#include "providers/jsonl_scan.h"
#include "providers/store_common.h"
#include "providers/title_rules.h"
#include "providers/utils.h"

namespace brinvel::providers {

namespace stdfs = std::filesystem;

namespace {

// The vendor's PowerShell install script. Like the shell installer's address
// it stays a placeholder under ".invalid" until the vendor's own host is confirmed.

std::vector<stdfs::path> subdirs(const stdfs::path& dir) {
  // A missing or unreadable folder gives an empty list, and an error midway keeps what was found
  // so far, so one bad folder does not fail a whole listing.
  std::vector<stdfs::path> out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_dir(it->path())) out.push_back(it->path());
  }
  return out;
}


// The pointer returned points into `line`, so it may be used only while that JSON value lives.
// Null stands for a line without an object at params.update.
const Json* update_of(const Json& line) {
  static const Json::json_pointer ptr("/params/update");
  if (!line.is_object() || !line.contains(ptr)) return nullptr;
  const Json& u = line.at(ptr);
  return u.is_object() ? &u : nullptr;
}

// The views point into `s`, whose text must outlive them. One trailing carriage return is dropped,
// so logs with CRLF endings read the same as those with LF.
std::vector<std::string_view> lines_of(std::string_view s) {
  auto v = text::split(s, '\n');
  for (auto& l : v)
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return v;
}

// Lets the usage totals add a count that is absent as 0.
std::uint64_t uint_or_zero(const Json& obj, const char* key) { return uint_member(obj, key).value_or(0); }

}  // namespace

Result<stdfs::path> grok_sessions_dir() {
  TRY_ASSIGN(auto home, agents::grok_home_dir());
  return home / "sessions";
}

// A home folder that cannot be resolved reads as no sessions here, where grok_sessions_dir itself
// reports the error.
std::vector<std::pair<stdfs::path, Json>> grok_session_summary() {
  auto dir = grok_sessions_dir();
  if (!dir.ok()) return {};
  return grok_session_summary_in(*dir);
}

// Expects sessions_dir/<group>/<session>/summary.json. A folder whose summary does not read is
// left out, and so does not exist for lookups, listings or search.
std::vector<std::pair<stdfs::path, Json>> grok_session_summary_in(const stdfs::path& sessions_dir) {
  std::vector<std::pair<stdfs::path, Json>> out;
  for (const auto& group : subdirs(sessions_dir))
    for (const auto& session : subdirs(group))
      if (auto v = read_json_file(session / "summary.json")) out.emplace_back(session, std::move(*v));
  return out;
}

// Returns the session's id: first from the "info" object, then from the summary's top level, last
// the folder's name. Empty strings count as absent. For example
// {"info":{"id":"a"},"session_id":"b"} gives "a".
std::string grok_session_info(const Json& summary, const stdfs::path& dir) {
  auto pick = [](const Json& obj) -> std::optional<std::string> {
    if (!obj.is_object()) return std::nullopt;
    for (const char* k : {"session_id", "sessionId", "id"})
      if (auto* s = str_member(obj, k); s && !s->empty()) return *s;
    return std::nullopt;
  };
  if (summary.is_object())
    if (auto info = summary.find("info"); info != summary.end())
      if (auto v = pick(*info)) return *v;
  if (auto v = pick(summary)) return *v;
  return dir.filename().string();
}

// An id that fails the check is answered before any folder is read. The match is against the id
// the summary gives, not the folder's name, and the first match in directory order wins.
std::optional<stdfs::path> grok_find_session(const std::string& session_id) {
  if (!is_safe_session_id(session_id)) return std::nullopt;
  for (const auto& [dir, value] : grok_session_summary())
    if (grok_session_info(value, dir) == session_id) return dir;
  return std::nullopt;
}

// Without an installed program to point at, the bare name is returned and finding it is left to
// whoever starts the process.
std::string grok_command() {
  if (auto p = agents::grok_installed_program()) return p->string();
  return "grok";
}

// The log is handed over as a callback, so updates.jsonl is read only when the summary alone does
// not settle the title.
std::optional<std::string> grok_session_title(const Json& summary, const stdfs::path& dir) {
  return grok_title_of(summary, [&]() -> std::optional<std::string> {
    auto updates = fs::read_file(dir / "updates.jsonl");
    if (!updates.ok()) return std::nullopt;
    return std::move(*updates);
  });
}

// A summary title containing CJK text is taken at once. Otherwise the log is fetched so that the
// user's message text can be weighed too; if it cannot be read, the summary's own candidate
// stands, which may be none.
std::optional<std::string> grok_title_of(const Json& summary,
                                         const std::function<std::optional<std::string>()>& updates) {
  auto candidate = pick_summary_title(summary, std::nullopt);
  if (candidate && claude::contains_cjk(*candidate)) return candidate;
  auto lines = updates();
  if (!lines) return candidate;
  return pick_summary_title(summary, acp_user_message_text(*lines));
}

// Each date falls back by itself: creation to the summary file's birth time, update to its
// modification time. `summary_file` must therefore hold the times of summary.json, not of the
// session folder.
void date_grok_session(CliSession& s, const Json& summary, const FileTimes& summary_file) {
  s.created_at = timestamp_text_from_keys(summary, {"created_at", "createdAt"});
  if (s.created_at.empty()) s.created_at = local_time_text(summary_file.born);
  s.updated_at = timestamp_text_from_keys(summary, {"updated_at", "updatedAt"});
  if (s.updated_at.empty()) s.updated_at = local_time_text(summary_file.modified);
}

const RecordLayout& grok_updates_layout() {
  // Only the user's and the agent's text chunks are known to be read, and a
  // turn's end only for its usage: every other update is counted and said.
  static const RecordLayout layout("grok", {"user_message_chunk", "agent_message_chunk"}, {"turn_completed"});
  return layout;
}

const RecordLayout& grok_history_layout() {
  // The older chat history: the user's prompts (a user record without its
  // prompt index is a tool's result, passed over) and the agent's replies.
  static const RecordLayout layout("grok", {"user", "assistant"}, {});
  return layout;
}

// Joins streamed chunks into whole messages: agent chunks "Hel" and "lo" followed by the user
// chunk "Hi" give two messages, "Hello" and "Hi". A file that cannot be read gives an empty list.
std::vector<CliMessage> read_grok_updates(const stdfs::path& updates_jsonl) {
  std::vector<CliMessage> out;
  auto content = fs::read_file(updates_jsonl);
  if (!content.ok()) return out;
  RecordTally tally(grok_updates_layout());
  static const Json::json_pointer text_ptr("/content/text");
  for (auto line : lines_of(*content)) {
    auto j = parse_json_line(line);
    if (!j) continue;
    auto* u = update_of(*j);
    auto* kind = u ? str_member(*u, "sessionUpdate") : nullptr;
    // A line that is no session update is named by its method.
    auto* method = str_member(*j, "method");
    // Counted before the filters below, so that kinds this reader skips still reach the closing
    // note.
    tally.note(kind ? *kind : method ? *method : std::string());
    if (!kind) continue;
    std::string role;
    if (*kind == "user_message_chunk") role = "human";
    else if (*kind == "agent_message_chunk") role = "assistant";
    else continue;
    if (!u->contains(text_ptr) || !u->at(text_ptr).is_string()) continue;
    const auto& chunk = u->at(text_ptr).get_ref<const std::string&>();
    if (chunk.empty()) continue;
    // Only text chunks that passed the checks above are compared, so an update of another kind
    // between two agent chunks does not split the reply. The joined message keeps the time of its
    // first chunk.
    if (!out.empty() && out.back().role == role) {
      out.back().content += chunk;
      continue;
    }
    CliMessage m;
    m.role = role;
    m.content = chunk;
    // An unsigned value above INT64_MAX would turn negative when read as a signed number, so it is
    // dropped and the message stays without a time.
    if (auto ts = j->find("timestamp"); ts != j->end() && ts->is_number_integer()) {
      auto t = ts->is_number_unsigned() ? (ts->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                                               ? std::string()
                                               : local_time_from_epoch_seconds(ts->get<std::int64_t>()))
                                        : local_time_from_epoch_seconds(ts->get<std::int64_t>());
      if (!t.empty()) m.timestamp = t;
    }
    out.push_back(std::move(m));
  }
  // Trimming waits until the chunks are joined: done per chunk, "Hello " and "world" would run
  // together as "Helloworld".
  for (auto& m : out) m.content = std::string(text::trim(m.content));
  std::erase_if(out, [](const CliMessage& m) { return m.content.empty(); });
  if (auto note = tally.note_text()) out.push_back(CliMessage{"system", *note, std::nullopt, std::nullopt});
  return out;
}

// `pos` moves past each line as it is read, so calling again with the same `pos` continues after
// the last message. Lines that yield nothing are skipped within one call; nullopt means the lines
// are used up. `tally` may be null.
std::optional<CliMessage> next_grok_history_message(const std::vector<std::string_view>& lines, size_t& pos,
                                                    RecordTally* tally) {
  while (pos < lines.size()) {
    auto j = parse_json_line(lines[pos++]);
    if (!j || !j->is_object()) continue;
    // Noted before any skipping, and a record without a type is counted under an empty name.
    if (tally) tally->note(str_member(*j, "type") ? *str_member(*j, "type") : std::string());
    // The key's presence alone excludes the record, whatever its value.
    if (j->contains("synthetic_reason")) continue;
    auto* type = str_member(*j, "type");
    if (!type) continue;
    std::string role;
    if (*type == "user" && j->contains("prompt_index")) role = "human";
    else if (*type == "assistant") role = "assistant";
    else continue;
    auto c = j->find("content");
    if (c == j->end()) continue;
    std::string body;
    if (c->is_string()) {
      body = c->get<std::string>();
    } else if (c->is_array()) {
      // Items without a "text" string are left out and the rest joined by line breaks, so texts
      // "a" and "b" around an item without text give "a\nb".
      std::vector<std::string> parts;
      for (const auto& item : *c)
        if (auto* t = str_member(item, "text")) parts.push_back(*t);
      for (size_t i = 0; i < parts.size(); ++i) body += (i ? "\n" : "") + parts[i];
    }
    std::string t(text::trim(body));
    // 12 and 13 are the lengths of the opening and closing tags. The wrapper is removed only when
    // both are there; otherwise the text stays whole. An empty query between the tags becomes
    // empty text and is skipped below.
    if (role == "human" && text::starts_with(t, "<user_query>")) {
      std::string_view rest = std::string_view(t).substr(12);
      // `rest` is a view into `t`, so the trimmed part must be copied into a new string before `t`
      // is overwritten.
      if (text::ends_with(rest, "</user_query>")) t = std::string(text::trim(rest.substr(0, rest.size() - 13)));
    }
    if (t.empty()) continue;
    CliMessage m;
    m.role = role;
    m.content = std::move(t);
    return m;
  }
  return std::nullopt;
}

// Paths are normalized on both sides before comparing. No path, or a blank one, lists everything;
// with a path given, a session that names no working directory is left out.
std::vector<CliSession> list_grok_sessions(const std::optional<std::string>& project_path) {
  std::optional<std::string> wanted;
  if (project_path && !is_blank(*project_path)) wanted = normalize_project_path(*project_path);
  std::vector<CliSession> out;
  for (const auto& [dir, value] : grok_session_summary()) {
    auto cwd = session_cwd_from_info(value);
    if (wanted && (!cwd || normalize_project_path(*cwd) != *wanted)) continue;
    auto id = grok_session_info(value, dir);
    if (id.empty()) continue;
    CliSession s;
    s.id = id;
    s.provider_id = "grok";
    date_grok_session(s, value, file_times(dir / "summary.json"));
    // With a project asked for, its path is returned in the caller's spelling, not the summary's,
    // since the two may differ before normalizing.
    s.project_path = wanted ? *project_path : cwd.value_or("");
    s.title = grok_session_title(value, dir);
    // This reads and parses the session's whole conversation for each one listed, so long logs
    // make the listing slow.
    s.message_count = conversation_message_count(read_grok_session(dir));
    s.file_path = dir.string();
    out.push_back(std::move(s));
  }
  sort_newest_first(out);
  return out;
}

Result<SpawnConfig> GrokProvider::launch(const SpawnOptions& o, agents::Argv& argv) const {
  using agents::ValueKind;
  SpawnConfig c;
  c.command = grok_command();
  if (o.model) argv.value(ValueKind::Model, "-m", *o.model);
  if (o.resume_session_id) argv.value(ValueKind::Session, "-r", *o.resume_session_id);
  c.env = o.env_overrides;
  // Set after the overrides are copied, so a TERM among them is replaced.
  c.env["TERM"] = "xterm-256color";
  c.cwd = o.project_path;
  return c;
}

// A folder that is not there yet is a success without a value; only a home that cannot be resolved
// is an error.
Result<std::optional<stdfs::path>> GrokProvider::sessions_dir() const {
  TRY_ASSIGN(auto dir, grok_sessions_dir());
  if (!path_present(dir)) return std::optional<stdfs::path>{};
  return std::optional<stdfs::path>(dir);
}

Result<bool> GrokProvider::session_exists(const std::string& sid, const std::string&) const {
  return grok_find_session(sid).has_value();
}

// The project is not used: the id is looked up across all groups.
Result<SessionState> GrokProvider::session_state(const std::string& sid, const std::string&) const {
  return grok_find_session(sid) ? SessionState::Found : SessionState::Missing;
}

// Picks the latest update by comparing the date texts, which relies on them sorting in time order.
// On a tie the first session met stays, and a session with no date can still win when no other is
// dated.
Result<std::optional<std::string>> GrokProvider::detect_latest_session(const std::string& project) const {
  std::optional<std::string> wanted;
  if (!is_blank(project)) wanted = normalize_project_path(project);
  std::optional<std::string> best;
  std::string best_time;
  for (const auto& [dir, value] : grok_session_summary()) {
    if (wanted) {
      auto cwd = session_cwd_from_info(value);
      if (!cwd || normalize_project_path(*cwd) != *wanted) continue;
    }
    auto id = grok_session_info(value, dir);
    if (id.empty()) continue;
    // A scratch session, filled only to apply the same date rule as the listing.
    CliSession dated;
    date_grok_session(dated, value, file_times(dir / "summary.json"));
    const auto& t = dated.updated_at;
    if (!best || t > best_time) {
      best = id;
      best_time = t;
    }
  }
  return best;
}

Result<std::vector<CliSession>> GrokProvider::list_sessions(const std::string& project) const {
  auto out = list_grok_sessions(project);
  // Cut only after sorting, so the sessions dropped are those at the end of the order.
  if (out.size() > 30) out.resize(30);
  return out;
}

Result<std::vector<CliSession>> GrokProvider::list_all_sessions() const { return list_all_sessions_with_hints({}); }

// The hints are not used, since the summaries name their own working directories. Sessions without
// one are removed because they belong to no project.
Result<std::vector<CliSession>> GrokProvider::list_all_sessions_with_hints(const std::vector<std::string>&) const {
  auto all = list_grok_sessions(std::nullopt);
  std::erase_if(all, [](const CliSession& s) { return is_blank(s.project_path); });
  return all;
}

// An unknown id is an error here, while session_title and token_usage answer it with an empty
// value.
Result<std::vector<CliMessage>> GrokProvider::read_messages(const std::string& sid, const std::string&) const {
  auto dir = grok_find_session(sid);
  if (!dir) return AppError::not_found("Grok 会话 '" + sid + "' 未找到");
  return read_grok_session(*dir);
}

// The update log wins as soon as it holds any conversation. Otherwise the older history is tried,
// and if that is missing or yields nothing, the first result is returned, which may hold just the
// note on unknown records.
std::vector<CliMessage> read_grok_session(const stdfs::path& dir) {
  auto msgs = read_grok_updates(dir / "updates.jsonl");
  if (conversation_message_count(msgs) > 0) return msgs;
  // An older session keeps its conversation in its chat history alone.
  auto history = fs::read_file(dir / "chat_history.jsonl");
  if (!history.ok()) return msgs;
  std::vector<CliMessage> older;
  RecordTally tally(grok_history_layout());
  auto lines = lines_of(*history);
  size_t pos = 0;
  while (auto m = next_grok_history_message(lines, pos, &tally)) older.push_back(std::move(*m));
  if (auto note = tally.note_text()) older.push_back(CliMessage{"system", *note, std::nullopt, std::nullopt});
  return older.empty() ? msgs : older;
}

Result<std::uint64_t> GrokProvider::count_messages(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto msgs, read_messages(sid, project));
  return std::uint64_t{conversation_message_count(msgs)};
}

Result<std::optional<std::string>> GrokProvider::session_title(const std::string& sid, const std::string&) const {
  auto dir = grok_find_session(sid);
  if (!dir) return std::optional<std::string>{};
  // Read again because the lookup returns only the folder; if the file is gone by now, there is no
  // title.
  auto v = read_json_file(*dir / "summary.json");
  if (!v) return std::optional<std::string>{};
  return grok_session_title(*v, *dir);
}

Result<std::string> GrokProvider::export_markdown(const std::string& sid, const std::string& project) const {
  // The agent's own export first. An id that looks like an option is never
  // handed to it, so it cannot change what the command does.
  if (!sid.empty() && sid.front() != '-') {
    process::Command cmd(grok_command(), {"export", sid});
    apply_enhanced_path(cmd);
    // A failed, timed out or blank export falls through to the rendering below, built from the
    // stored messages.
    if (auto out = run_cli_command_with_timeout(cmd, 20); out && !is_blank(*out))
      return std::string(text::trim(*out));
  }
  // An unknown session ends here with read_messages' error, before any Markdown is built.
  TRY_ASSIGN(auto msgs, read_messages(sid, project));
  TRY_ASSIGN(auto title, session_title(sid, project));
  std::string md = markdown_export_head(title.value_or("Grok Session"), project, sid, msgs.size());
  append_markdown_icon_turns(md, msgs, "Grok");
  return md;
}

Result<std::vector<SearchHit>> GrokProvider::search_hits(const std::string& query, std::size_t max_results,
                                                         HitForm form) const {
  auto dir = grok_sessions_dir();
  if (!dir.ok()) return std::vector<SearchHit>{};
  return search_grok_sessions(*dir, query, max_results, form);
}

Result<std::vector<SearchHit>> search_grok_sessions(const stdfs::path& sessions_dir, const std::string& query,
                                                    std::size_t max_results, HitForm form) {
  std::vector<SearchHit> out;
  // Answered before any folder is read: a blank query gives no hits instead of matching
  // everything.
  if (is_blank(query) || max_results == 0) return out;
  // Folded once here; each text is folded the same way before the search, so case does not matter.
  const std::string q = text::fold_case(query);
  auto sessions = grok_session_summary_in(sessions_dir);
  // Messages are streamed chunks joined across lines, so the query need not
  // stand in any one line; but each of its characters (white space aside)
  // stands in one chunk. A log without a rare one of them is never parsed.
  const std::string probe = rare_char_of(q);
  ScannerPool scanners(probe, probe.empty() ? std::vector<std::string>{} : escape_markers_for(probe), true);
  return collect_in_file_order<SearchHit>(
      sessions.size(), max_results,
      [&](size_t i, std::vector<SearchHit>& hits, std::uint64_t, const std::atomic<bool>& stop) {
        // Checked once on entry, so a session already begun is finished even if enough hits turn
        // up meanwhile.
        if (stop.load(std::memory_order_relaxed)) return;
        const auto& [dir, value] = sessions[i];
        std::optional<std::string> hit;
        // The summary is already in memory, so a match here spares opening the log. The first
        // match ends the search, giving at most one hit per session.
        for (const char* k : {"generated_title", "session_summary", "summary"})
          if (auto* s = str_member(value, k); s && text::fold_case(*s).find(q) != std::string::npos) {
            hit = *s;
            break;
          }
        auto updates = dir / "updates.jsonl";
        // An empty probe rules nothing out, so the log is then parsed in any case. System messages
        // are passed over because they are the reader's own notes, not words of the conversation.
        if (!hit && (probe.empty() || scanners.scan(updates, [](std::string_view, std::uint64_t) { return true; })))
          for (const auto& m : read_grok_updates(updates))
            if (m.role != "system" && text::fold_case(m.content).find(q) != std::string::npos) {
              hit = m.content;
              break;
            }
        if (!hit) return;
        ProviderSearchResult r;
        r.session_id = grok_session_info(value, dir);
        r.provider_id = "grok";
        r.project_path = session_cwd_from_info(value).value_or("");
        r.title = grok_session_title(value, dir);
        r.matched_text = opencode_search_snippet(*hit, q);
        // Only a date the summary itself names is used; without one the timestamp stays unset.
        auto ts = timestamp_text_from_keys(value, {"updated_at", "updatedAt"});
        if (!ts.empty()) r.timestamp = ts;
        hits.push_back(make_search_hit(std::move(r), form));
      });
}

// Adds up the usage of all completed turns: inputs of 100 and 50 give 150. The result is empty
// when the session, its log or any usage record is absent.
Result<std::optional<TokenUsage>> GrokProvider::token_usage(const std::string& sid, const std::string&) const {
  auto dir = grok_find_session(sid);
  if (!dir) return std::optional<TokenUsage>{};
  auto content = fs::read_file(*dir / "updates.jsonl");
  if (!content.ok()) return std::optional<TokenUsage>{};
  bool any = false;
  std::uint64_t in = 0, out = 0, cache_read = 0, cache_creation = 0, ticks = 0;
  for (auto line : lines_of(*content)) {
    auto j = parse_json_line(line);
    if (!j) continue;
    auto* u = update_of(*j);
    if (!u) continue;
    auto* kind = str_member(*u, "sessionUpdate");
    if (!kind || *kind != "turn_completed") continue;
    auto usage = u->find("usage");
    if (usage == u->end()) continue;
    // Tells a session with no usage record from one whose counts are all zero; the latter still
    // returns totals.
    any = true;
    in += uint_or_zero(*usage, "inputTokens");
    out += uint_or_zero(*usage, "outputTokens");
    cache_read += uint_or_zero(*usage, "cachedReadTokens");
    cache_creation += uint_or_zero(*usage, "cacheCreationTokens");
    ticks += uint_or_zero(*usage, "costUsdTicks");
  }
  if (!any) return std::optional<TokenUsage>{};
  TokenUsage t;
  t.input_tokens = in;
  t.output_tokens = out;
  t.cache_creation_tokens = cache_creation;
  t.cache_read_tokens = cache_read;
  // Ticks are summed as integers and divided once, at 1e10 to the dollar: 25,000,000,000 ticks
  // give 2.5. A zero sum leaves the cost unset, since it may only mean that no turn stated one.
  if (ticks != 0) t.cost_usd = static_cast<double>(ticks) / 1e10;
  return std::optional<TokenUsage>(t);
}

}  // namespace brinvel::providers
