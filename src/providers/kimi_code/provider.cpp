/*
 * Finds Kimi Code sessions on disk, turns their wire logs into messages, titles, times and token
 * usage, and launches or clones sessions for the provider interface. Control usually starts by
 * locating sessions through the index and the directory tree, then goes from a session's directory
 * to its wire log, which for_each_wire_record streams record by record into scan_kimi_wire or a
 * narrower reader. Listing, latest-session detection and search date a session by the same rules,
 * so their times agree. No session data is cached between calls: each lookup walks the store
 * again. Cloning is the one operation that writes to the store, and it has to publish the copied
 * directory before adding its index line.
 */
#include "providers/jsonl_reader.h"
#include "agents/paths.h"
#include "providers/kimi_code/provider.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/casefold.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "providers/enhanced_path.h"
#include "providers/jsonl_scan.h"
#include "providers/store_common.h"
#include "providers/title_rules.h"
#include "providers/utils.h"

namespace brinvel::providers {

namespace stdfs = std::filesystem;

namespace {

// Size in bytes above which a line is checked for snapshot markers before parsing. Shorter lines
// go straight to the parser, and so do longer ones without a marker, so a long prompt is still
// read.
constexpr size_t kKimiLongLine = 4096;

// Calls `fn` for every record of a wire log; false when it cannot be opened.
// Long snapshot lines are recognised by their markers and never parsed; a
// tally notes them by the kind their marker names.
template <class Fn>
bool for_each_wire_record(const stdfs::path& wire, Fn&& fn, RecordTally* tally = nullptr) {
  auto reader = JsonlReader::open(wire);
  if (!reader.ok()) return false;
  std::string_view raw;
  while (reader->next(raw)) {
    auto line = text::trim(raw);
    if (line.empty()) continue;
    if (line.size() > kKimiLongLine) {
      // The quotes are part of the marker: the same words quoted inside a JSON string end in a
      // backslash and a quote, so a prompt that mentions them does not match.
      const bool tools = line.find("\"llm.tools_snapshot\"") != std::string_view::npos;
      if (tools || line.find("\"profile.bind\"") != std::string_view::npos) {
        if (tally) tally->note(tools ? "llm.tools_snapshot" : "profile.bind");
        continue;
      }
    }
    // Parses without exceptions, so a malformed line, such as a last record cut off in mid-write,
    // is skipped and the lines after it are still read.
    Json j = Json::parse(line.begin(), line.end(), nullptr, false);
    if (j.is_discarded()) continue;
    if (!fn(j)) break;
  }
  // True means the log was opened, also when `fn` stopped the pass early or no line held a record.
  return true;
}

std::string type_of(const Json& j) {
  auto* t = str_member(j, "type");
  return t ? *t : std::string();
}

std::optional<std::string> time_of(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  return local_time_from_ms_value(*it);
}

// The text at a JSON pointer, when it is one.
const std::string* text_at(const Json& j, const char* pointer) {
  Json::json_pointer p(pointer);
  // Checked first because `at` throws on a path that does not exist. The pointer returned refers
  // into `j`, so it must not outlive the record.
  if (!j.contains(p)) return nullptr;
  const Json& v = j.at(p);
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

struct SessionTimes {
  std::string created_at;
  std::string updated_at;
};

// Dates a throwaway CliSession so that callers needing just the times go through date_kimi_session
// and its order of fallbacks. It reads state.json and the log's file times on each call, while the
// wire scan is reused from the caller.
SessionTimes session_times(const stdfs::path& dir, const KimiWireScan& scan) {
  CliSession dated;
  date_kimi_session(dated, read_json_file(dir / "state.json"), scan, file_times(kimi_wire_jsonl_path(dir)));
  return {std::move(dated.created_at), std::move(dated.updated_at)};
}

// `wanted` must already be normalized, as wanted_project returns it; the entry's side is
// normalized here. With no wanted project every entry matches.
bool in_project(const KimiSessionEntry& e, const std::optional<std::string>& wanted) {
  return !wanted || normalize_project_path(e.work_dir) == *wanted;
}

// A blank project means no filter, not a project with an empty path.
std::optional<std::string> wanted_project(const std::string& project) {
  if (is_blank(project)) return std::nullopt;
  return normalize_project_path(project);
}

std::vector<CliSession> list_kimi(const std::string& project, bool limit_to_30) {
  auto wanted = wanted_project(project);
  std::vector<CliSession> out;
  for (const auto& e : kimi_locate_session_dir()) {
    if (!in_project(e, wanted)) continue;
    auto scan = scan_kimi_wire(kimi_wire_jsonl_path(e.session_dir));
    auto times = session_times(e.session_dir, scan);
    CliSession s;
    s.id = e.session_id;
    s.provider_id = "kimi-code";
    // With a filter, the caller's own spelling of the path is returned, although the entry matched
    // by its normalized form.
    s.project_path = wanted ? project : e.work_dir;
    s.title = scan.title;
    s.created_at = times.created_at;
    s.updated_at = times.updated_at;
    s.message_count = conversation_message_count(scan.messages);
    s.file_path = e.session_dir.string();
    out.push_back(std::move(s));
  }
  sort_newest_first(out);
  // The cut has to follow the sort, since entries arrive in index and directory order. The limit
  // therefore shortens the result but not the work: every matching log has been scanned by now.
  if (limit_to_30 && out.size() > 30) out.resize(30);
  return out;
}

}  // namespace

void date_kimi_session(CliSession& s, const std::optional<Json>& state, const KimiWireScan& scan,
                       const FileTimes& wire) {
  // The fallbacks below test for empty strings, so values left from an earlier dating must go
  // first.
  s.created_at.clear();
  s.updated_at.clear();
  if (state)
    if (auto c = time_of(*state, "createdAt")) s.created_at = *c;
  // Reached with an empty time when state.json is absent, lacks createdAt or holds a value that
  // does not convert. The log's metadata record then wins over the file's birth time, and the
  // field stays empty if neither exists.
  if (s.created_at.empty()) {
    if (scan.metadata_created_at) s.created_at = *scan.metadata_created_at;
    else if (wire.born) s.created_at = time_text::local(*wire.born);
  }
  if (state)
    if (auto u = time_of(*state, "updatedAt")) s.updated_at = *u;
  // The update time has no metadata fallback: that record tells of the start, so the log's last
  // write is the next source.
  if (s.updated_at.empty() && wire.modified) s.updated_at = time_text::local(*wire.modified);
}

namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // An empty `from` matches at every position, so the loop below would not end.
  if (from.empty()) return s;
  // The search resumes after the inserted text, so a replacement containing `from` is not expanded
  // again: "a" to "aa" turns "aba" into "aabaa" and stops.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// Appends one line to the index; a last line left without its line break by
// an interrupted writer is closed first so the two records stay apart.
Status<> append_index_line(const stdfs::path& index, const std::string& line) {
  // Reading is needed to inspect the last byte. O_APPEND sends each write to the current end of
  // the file, wherever the offset stands.
  int fd = ::open(index.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return AppError::io(std::error_code(errno, std::generic_category()));
  std::string bytes = line;
  off_t size = ::lseek(fd, 0, SEEK_END);
  // An empty file has no last byte to inspect, and a failed seek gives -1; both skip the check. An
  // index ending in `}` gets a line break put before the new record, in the same buffer.
  if (size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, size - 1) == 1 && last != '\n') bytes.insert(bytes.begin(), '\n');
  }
  size_t done = 0;
  // A write may take fewer bytes than asked, so the loop goes on from `done`; an interrupted call
  // is simply repeated.
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is made before the descriptor is closed, because close may overwrite errno.
      std::string why = AppError::io_message(std::error_code(errno, std::generic_category()));
      ::close(fd);
      return AppError::other("写入 session_index.jsonl 失败: " + why);
    }
    done += static_cast<size_t>(n);
  }
  // A delayed write error can surface at close, so its result counts as part of the append.
  if (::close(fd) != 0) return AppError::other("写入 session_index.jsonl 失败: " + AppError::io_message(std::error_code(errno, std::generic_category())));
  return ok_unit();
}

}  // namespace

Result<stdfs::path> kimi_sessions_dir() {
  TRY_ASSIGN(auto home, agents::kimi_code_home_dir());
  return home / "sessions";
}

Result<stdfs::path> kimi_session_index_path() {
  TRY_ASSIGN(auto home, agents::kimi_code_home_dir());
  return home / "session_index.jsonl";
}

stdfs::path kimi_wire_jsonl_path(const stdfs::path& session_dir) { return session_dir / "agents" / "main" / "wire.jsonl"; }

// The id and the directory are required and must not be empty; a missing workDir leaves work_dir
// empty. Blank, malformed and non-object lines give none, so the caller can pass over them.
std::optional<KimiSessionEntry> parse_kimi_session_index_entry(std::string_view line) {
  auto t = text::trim(line);
  Json j = Json::parse(t.begin(), t.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto* id = str_member(j, "sessionId");
  auto* dir = str_member(j, "sessionDir");
  if (!id || id->empty() || !dir || dir->empty()) return std::nullopt;
  KimiSessionEntry e;
  e.session_id = *id;
  e.session_dir = *dir;
  if (auto* w = str_member(j, "workDir")) e.work_dir = *w;
  return e;
}

std::vector<KimiSessionEntry> kimi_locate_session_dir() {
  auto home = agents::kimi_code_home_dir();
  if (!home.ok()) return {};
  return kimi_locate_session_dir_in(*home);
}

// Merges two sources by session id. The index is read first and so wins where both know a session,
// as it carries the working directory itself; the tree then adds sessions the index does not list.
std::vector<KimiSessionEntry> kimi_locate_session_dir_in(const stdfs::path& kimi_home) {
  std::vector<KimiSessionEntry> out;
  std::set<std::string> seen;
  if (auto reader = JsonlReader::open(kimi_home / "session_index.jsonl"); reader.ok()) {
    std::string_view line;
    while (reader->next(line)) {
      auto e = parse_kimi_session_index_entry(line);
      // This test must precede the insert into `seen`. An index line whose log is gone would
      // otherwise claim the id and hide a usable directory for it found later in the index or the
      // tree.
      if (!e || !path_present(kimi_wire_jsonl_path(e->session_dir))) continue;
      if (seen.insert(e->session_id).second) out.push_back(std::move(*e));
    }
  }
  // Maps a workspace folder's name to its project root, which is how a session found in the tree
  // gets a working directory.
  std::map<std::string, std::string> roots;
  if (auto ws = read_json_file(kimi_home / "workspaces.json"); ws && ws->is_object())
    if (auto m = ws->find("workspaces"); m != ws->end() && m->is_object())
      for (auto it = m->begin(); it != m->end(); ++it)
        if (auto* root = str_member(it.value(), "root")) roots.emplace(it.key(), *root);
  std::error_code ec;
  stdfs::directory_iterator wit(kimi_home / "sessions", ec), end;
  // Without a readable sessions folder, the entries taken from the index still stand.
  if (ec) return out;
  for (; wit != end; wit.increment(ec)) {
    if (ec) break;
    if (!is_dir(wit->path())) continue;
    auto wname = wit->path().filename().string();
    std::error_code ec2;
    stdfs::directory_iterator sit(wit->path(), ec2);
    if (ec2) continue;
    for (; sit != end; sit.increment(ec2)) {
      if (ec2) break;
      auto name = sit->path().filename().string();
      // The folder's name becomes the session id, so names that are not valid UTF-8 are passed
      // over.
      if (name.empty() || !text::is_valid_utf8(name) || !is_dir(sit->path())) continue;
      if (!path_present(kimi_wire_jsonl_path(sit->path()))) continue;
      if (!seen.insert(name).second) continue;
      auto root = roots.find(wname);
      // A workspace with no known root leaves work_dir empty; list_all_sessions later drops such
      // sessions, while lookups by id still find them.
      out.push_back({name, sit->path(), root == roots.end() ? std::string() : root->second});
    }
  }
  return out;
}

// Returns the session's directory, not the log: callers add the rest with kimi_wire_jsonl_path,
// and clone_session needs the directory itself. An id that fails the check gives none before the
// store is touched.
std::optional<stdfs::path> kimi_session_wire_file(const std::string& session_id) {
  if (!is_safe_session_id(session_id)) return std::nullopt;
  for (auto& e : kimi_locate_session_dir())
    if (e.session_id == session_id) return e.session_dir;
  return std::nullopt;
}

std::optional<stdfs::path> kimi_home_cli_path() {
  auto home = agents::kimi_code_home_dir();
  if (!home.ok()) return std::nullopt;
  auto p = *home / "bin" / "kimi";
  if (!path_present(p)) return std::nullopt;
  return p;
}

std::string kimi_cli_program() {
  // A path that is not valid UTF-8 is treated like a missing program, and the bare name is used
  // instead.
  if (auto p = kimi_home_cli_path(); p && text::is_valid_utf8(p->string())) return p->string();
  return "kimi";
}

const RecordLayout& kimi_wire_layout() {
  // Built once, on first use, and shared by the message reader and the usage reader. The first
  // list holds kinds that are read for display, the second known kinds that are left out, the last
  // those that carry usage. A new kind handled in scan_kimi_wire needs its name here too.
  static const RecordLayout layout(
      "kimi-code",
      {// The user's prompt, the reply's parts (its text is shown, its thinking
       // is not), the session's start, and a turn's end (a failed turn reads
       // as Kimi Code's failure).
       "turn.prompt", "context.append_loop_event/content.part", "metadata", "turn.ended"},
      {// Copies of the conversation kept for the model and for Kimi's own views.
       "context.append_message", "agent.message.appended",
       // Tool calls and their results, which the conversation does not show.
       "context.append_loop_event/tool.call", "context.append_loop_event/tool.result",
       // Steps, requests and their retries, usage and token counts.
       "context.append_loop_event/step.begin", "context.append_loop_event/step.end", "llm.request",
       "turn.step.retrying", "turn.step.interrupted", "usage.record", "token_counting.measured",
       "token_counting.turn_recorded",
       // A turn's and a prompt's own marks.
       "agent.turn.started", "agent.turn.ended", "prompt.completed",
       // The session's setup: tools, profile, mode, plug-ins, model binding.
       "llm.tools_snapshot", "profile.bind", "permission.set_mode", "plugin.session_start", "runtime.set_binding"},
      // A turn's model call's usage; a step's end and the appended message
      // copy the same figures.
      {"usage.record"});
  return layout;
}

std::string kimi_wire_record_kind(const Json& j) {
  auto type = type_of(j);
  if (type != "context.append_loop_event") return type;
  auto ev = j.find("event");
  auto* et = ev != j.end() && ev->is_object() ? str_member(*ev, "type") : nullptr;
  // A loop event of type "tool.call" becomes "context.append_loop_event/tool.call". Without an
  // event type the name ends in the slash, so it differs from every kind in the layout.
  return type + "/" + (et ? *et : std::string());
}

KimiWireScan scan_kimi_wire(const stdfs::path& wire) {
  KimiWireScan scan;
  RecordTally tally(kimi_wire_layout());
  bool metadata_seen = false;
  // Each branch returns true, so the whole log is read; a false here would drop all later
  // messages. The tally is also passed to the walker, which notes the long snapshot lines this
  // callback never sees.
  scan.readable = for_each_wire_record(wire, [&](const Json& j) {
    tally.note(kimi_wire_record_kind(j));
    auto type = type_of(j);
    auto ts = time_of(j, "time");
    if (type == "turn.prompt") {
      // The title is taken before the origin test below, so a prompt kept out of the messages can
      // still supply it. The first prompt that yields a text wins.
      if (!scan.title) scan.title = prompt_text_from_event(j);
      auto* origin = text_at(j, "/origin/kind");
      // A prompt without an origin counts as the user's own.
      if (origin && *origin != "user") return true;
      auto input = j.find("input");
      auto body = input == j.end() ? std::string() : content_text_of(*input);
      if (is_blank(body)) return true;
      scan.messages.push_back({"human", body, ts, std::nullopt});
    } else if (type == "context.append_loop_event") {
      auto ev = j.find("event");
      if (ev == j.end() || !ev->is_object()) return true;
      auto* et = str_member(*ev, "type");
      auto* pt = text_at(*ev, "/part/type");
      auto* piece = text_at(*ev, "/part/text");
      if (!et || *et != "content.part" || !pt || *pt != "text" || !piece || piece->empty()) return true;
      // Successive text parts are joined into one reply, which keeps the first part's time: "Hel"
      // and "lo" become "Hello". Tool calls add no message, so text before and after them joins as
      // well; a prompt or an error starts a new reply.
      if (!scan.messages.empty() && scan.messages.back().role == "assistant") scan.messages.back().content += *piece;
      else scan.messages.push_back({"assistant", *piece, ts, std::nullopt});
    } else if (type == "metadata" && !metadata_seen) {
      // Set even if created_at turns out to be unusable, so a later metadata record cannot replace
      // the session's start.
      metadata_seen = true;
      scan.metadata_created_at = time_of(j, "created_at");
    } else if (type == "turn.ended") {
      // A turn Kimi Code gave up on (its retries spent) ends failed, with its error's words.
      auto* reason = str_member(j, "reason");
      if (!reason || *reason != "failed") return true;
      auto* words = text_at(j, "/error/message");
      scan.messages.push_back({"error", words && !is_blank(*words) ? *words : std::string("Kimi Code 报告了错误"), ts,
                               std::nullopt});
    }
    return true;
  }, &tally);
  // Trimming waits until the parts are joined, since a part may end in a space that separates two
  // words: "Hello " and "world" must not become "Helloworld".
  for (auto& m : scan.messages) m.content = std::string(text::trim(m.content));
  std::erase_if(scan.messages, [](const CliMessage& m) { return m.content.empty(); });
  // Added after the cleanup so that it stays the last message. Its "system" role lets search and
  // export tell it from the conversation.
  if (auto note = tally.note_text()) scan.messages.push_back(CliMessage{"system", *note, std::nullopt, std::nullopt});
  return scan;
}

Result<SpawnConfig> KimiCodeProvider::launch(const SpawnOptions& o, agents::Argv& argv) const {
  using agents::ValueKind;
  SpawnConfig c;
  c.command = kimi_cli_program();
  if (o.model) argv.value(ValueKind::Model, "-m", *o.model);
  if (o.resume_session_id) argv.value(ValueKind::Session, "--session", *o.resume_session_id);
  if (o.initial_prompt) argv.value(ValueKind::Prompt, "-p", *o.initial_prompt);
  c.env = o.env_overrides;
  // Set after the overrides are copied, so a TERM among them does not take effect.
  c.env["TERM"] = "xterm-256color";
  c.cwd = o.project_path;
  return c;
}

Result<std::optional<stdfs::path>> KimiCodeProvider::sessions_dir() const {
  TRY_ASSIGN(auto dir, kimi_sessions_dir());
  // An absent folder is an empty answer, while a home directory that cannot be determined is an
  // error.
  if (!is_dir(dir)) return std::optional<stdfs::path>{};
  return std::optional<stdfs::path>(dir);
}

Result<bool> KimiCodeProvider::session_exists(const std::string& sid, const std::string&) const {
  return kimi_session_wire_file(sid).has_value();
}

Result<SessionState> KimiCodeProvider::session_state(const std::string& sid, const std::string&) const {
  if (is_blank(sid)) return SessionState::Missing;
  if (kimi_session_wire_file(sid)) return SessionState::Found;
  auto dir = kimi_sessions_dir();
  // A session counts as missing only if the sessions folder is there to be searched. Without that
  // folder its absence proves nothing, so the state is unknown.
  if (dir.ok() && is_dir(*dir)) return SessionState::Missing;
  return SessionState::Unknown;
}

// Copies the agents folder and an adjusted state.json into a staging folder, publishes that under
// a new id, then records it in the index. An unknown session or one without an agents folder gives
// none. Each failure after copying begins removes the staged or published copy before returning.
Result<std::optional<std::string>> KimiCodeProvider::clone_session(const std::string& sid,
                                                                   const std::string& project) const {
  auto src = kimi_session_wire_file(sid);
  if (!src) return std::optional<std::string>{};
  auto parent = src->parent_path();
  if (parent.empty()) return std::optional<std::string>{};
  auto new_id = "session_" + uuid::new_v4();
  auto target = parent / new_id;
  if (path_present(target)) return AppError::other("目标会话目录已存在: " + new_id);
  if (!is_dir(*src / "agents")) return std::optional<std::string>{};
  // Resolved before anything is copied, so a failure here leaves nothing to clean up.
  TRY_ASSIGN(auto index, kimi_session_index_path());

  // The copy is assembled beside the workspace folder, where no listing looks
  // for sessions, and moved into place only when complete.
  auto stage_parent = parent.has_parent_path() && parent.parent_path() != parent ? parent.parent_path() : parent;
  // For a session in "sessions/ws/old", the staging folder lies directly in "sessions", next to
  // "ws".
  auto staging = stage_parent / (".brinvel-clone-" + new_id);
  auto discard = [&](const stdfs::path& p) {
    std::error_code ec;
    stdfs::remove_all(p, ec);
  };
  if (auto c = copy_dir_recursive(*src / "agents", staging / "agents"); !c.ok()) {
    discard(staging);
    return c.error();
  }
  std::string state_cwd;
  // A state.json that cannot be read or parsed is left out, and the clone goes on without it; its
  // times then come from the log.
  if (auto raw = fs::read_file(*src / "state.json"); raw.ok()) {
    nlohmann::json state = nlohmann::json::parse(raw->begin(), raw->end(), nullptr, false);
    if (!state.is_discarded()) {
      if (state.is_object()) {
        if (auto c = state.find("cwd"); c != state.end() && c->is_string()) state_cwd = c->get<std::string>();
        state["id"] = new_id;
        if (auto agents = state.find("agents"); agents != state.end() && agents->is_object())
          for (auto& [name, agent] : agents->items())
            if (agent.is_object())
              if (auto h = agent.find("homedir"); h != agent.end() && h->is_string())
                *h = replace_all(h->get<std::string>(), sid, new_id);
        // date_kimi_session prefers these times, so the clone is listed as new and not with its
        // source's dates.
        state["createdAt"] = now_ms();
        state["updatedAt"] = now_ms();
      }
      std::string text;
      try {
        // Serializing throws on strings that are not valid UTF-8, so the staged copy is removed
        // here.
        text = state.dump() + "\n";
      } catch (const std::exception& e) {
        discard(staging);
        return AppError::other(std::string("序列化 state.json 失败: ") + e.what());
      }
      fs::AtomicWriteOptions opt;
      opt.backup = false;
      if (auto w = fs::write_file_atomic(staging / "state.json", text, opt); !w.ok()) {
        discard(staging);
        return AppError::io(w.error().text());
      }
    }
  }
  // The working directory comes from the state's cwd, then from the source's located entry, and
  // last from the caller's project.
  std::string work_dir = state_cwd;
  if (work_dir.empty())
    for (const auto& e : kimi_locate_session_dir())
      if (e.session_id == sid) {
        work_dir = e.work_dir;
        break;
      }
  if (work_dir.empty()) work_dir = project;

  // Publishing comes before the index line, so the index does not name a directory that is not yet
  // in place.
  if (auto p = publish_dir(staging, target); !p.ok()) {
    discard(staging);
    return p.error();
  }
  std::string dir_text = target.string();
  std::replace(dir_text.begin(), dir_text.end(), '\\', '/');
  nlohmann::json line = {{"sessionDir", dir_text}, {"sessionId", new_id}, {"workDir", work_dir}};
  std::string line_text;
  try {
    line_text = line.dump() + "\n";
  } catch (const std::exception& e) {
    discard(target);
    return AppError::other(std::string("写入 session_index.jsonl 失败: ") + e.what());
  }
  // Without its index line the clone would be half made: take it back.
  if (auto a = append_index_line(index, line_text); !a.ok()) {
    discard(target);
    return a.error();
  }
  return std::optional<std::string>(new_id);
}

Result<std::optional<std::string>> KimiCodeProvider::detect_latest_session(const std::string& project) const {
  auto wanted = wanted_project(project);
  std::optional<std::string> best;
  std::string best_time;
  for (const auto& e : kimi_locate_session_dir()) {
    if (!in_project(e, wanted)) continue;
    auto scan = scan_kimi_wire(kimi_wire_jsonl_path(e.session_dir));
    // Sessions that yield no title are not candidates, however recent they are.
    if (!scan.title) continue;
    auto t = session_times(e.session_dir, scan).updated_at;
    // Times are compared as strings. The first candidate is taken even with an empty time, and on
    // a tie the earlier entry in the store's order stays.
    if (!best || t > best_time) {
      best = e.session_id;
      best_time = t;
    }
  }
  return best;
}

Result<std::vector<CliSession>> KimiCodeProvider::list_sessions(const std::string& project) const {
  return list_kimi(project, true);
}

Result<std::vector<CliSession>> KimiCodeProvider::list_all_sessions() const {
  auto all = list_kimi(std::string(), false);
  // Sessions without a known project are dropped here, but not when list_sessions is called with a
  // blank project.
  std::erase_if(all, [](const CliSession& s) { return is_blank(s.project_path); });
  return all;
}

Result<std::vector<CliSession>> KimiCodeProvider::list_all_sessions_with_hints(const std::vector<std::string>&) const {
  return list_all_sessions();
}

Result<std::vector<CliMessage>> KimiCodeProvider::read_messages(const std::string& sid, const std::string&) const {
  auto dir = kimi_session_wire_file(sid);
  // An unknown session reads as an empty conversation, not as an error; export_markdown turns that
  // emptiness into its failure message.
  if (!dir) return std::vector<CliMessage>{};
  return scan_kimi_wire(kimi_wire_jsonl_path(*dir)).messages;
}

Result<std::uint64_t> KimiCodeProvider::count_messages(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto msgs, read_messages(sid, project));
  return std::uint64_t{conversation_message_count(msgs)};
}

// Walks the log itself instead of running a full scan, because it can stop at the first record
// that gives a prompt text.
Result<std::optional<std::string>> KimiCodeProvider::session_title(const std::string& sid, const std::string&) const {
  auto dir = kimi_session_wire_file(sid);
  if (!dir) return std::optional<std::string>{};
  std::optional<std::string> title;
  for_each_wire_record(kimi_wire_jsonl_path(*dir), [&](const Json& j) {
    title = prompt_text_from_event(j);
    return !title.has_value();
  });
  return title;
}

Result<std::string> KimiCodeProvider::export_markdown(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto msgs, read_messages(sid, project));
  if (msgs.empty()) return AppError::other("会话 " + sid + " 没有可导出的对话内容");
  TRY_ASSIGN(auto title, session_title(sid, project));
  std::string md = "# " + title.value_or("Kimi Code 会话") + "\n\n";
  md += "- 会话 ID：`" + sid + "`\n";
  if (!is_blank(project)) md += "- 项目路径：`" + project + "`\n";
  md += "- 消息数：" + std::to_string(conversation_message_count(msgs)) + "\n\n---\n\n";
  for (const auto& m : msgs) {
    // The reader's note stands as it is; Kimi Code's failure is headed as one.
    if (m.role == "system") {
      md += m.content + "\n\n";
      continue;
    }
    std::string label = m.role == "human" ? "用户" : m.role == "error" ? "Kimi 的错误" : "Kimi";
    // The time is added to the heading if the message has one; a joined reply shows that of its
    // first part.
    md += m.timestamp ? "## " + label + " · " + *m.timestamp + "\n\n" : "## " + label + "\n\n";
    md += m.content + "\n\n";
  }
  return md;
}

Result<std::vector<SearchHit>> KimiCodeProvider::search_hits(const std::string& query, std::size_t max_results,
                                                         HitForm form) const {
  auto home = agents::kimi_code_home_dir();
  if (!home.ok()) return std::vector<SearchHit>{};
  return search_kimi_home(*home, query, max_results, form);
}

Result<std::vector<SearchHit>> search_kimi_home(const stdfs::path& kimi_home, const std::string& query,
                                                std::size_t max_results, HitForm form) {
  std::vector<SearchHit> out;
  // The query and each message are folded the same way, so case does not affect a match. A query
  // of white space alone finds nothing.
  auto needle = text::fold_case(text::trim(query));
  if (needle.empty() || max_results == 0) return out;
  auto sessions = kimi_locate_session_dir_in(kimi_home);
  // A reply is streamed parts joined across lines, so the query need not
  // stand in any one line; but each of its characters (white space aside)
  // stands in one part. A log without a rare one of them is never parsed.
  const std::string probe = rare_char_of(needle);
  ScannerPool scanners(probe, probe.empty() ? std::vector<std::string>{} : escape_markers_for(probe), true);
  return collect_in_file_order<SearchHit>(
      sessions.size(), max_results,
      [&](size_t i, std::vector<SearchHit>& hits, std::uint64_t, const std::atomic<bool>& stop) {
        // Checked once per session, before its log is opened; a session already under way is
        // finished.
        if (stop.load(std::memory_order_relaxed)) return;
        const auto& e = sessions[i];
        auto wire = kimi_wire_jsonl_path(e.session_dir);
        // With no probe character the filter cannot rule a log out, so every log is parsed.
        // Passing the filter proves no match: the joined messages are still searched below.
        if (!probe.empty() && !scanners.scan(wire, [](std::string_view, std::uint64_t) { return true; })) return;
        auto scan = scan_kimi_wire(wire);
        for (const auto& m : scan.messages) {
          // The reader's own note is no text of the conversation.
          if (m.role == "system" || text::fold_case(m.content).find(needle) == std::string::npos) continue;
          ProviderSearchResult r;
          r.session_id = e.session_id;
          r.provider_id = "kimi-code";
          r.project_path = e.work_dir;
          r.title = scan.title;
          r.matched_text = opencode_search_snippet(m.content, needle);
          auto updated = session_times(e.session_dir, scan).updated_at;
          // The timestamp stays unset when no source gave an update time.
          if (!updated.empty()) r.timestamp = updated;
          hits.push_back(make_search_hit(std::move(r), form));
          // One hit per session: the first matching message supplies the snippet.
          break;
        }
      });
}

std::optional<std::vector<KimiCallUsage>> kimi_wire_usage(const stdfs::path& wire_jsonl) {
  const auto& layout = kimi_wire_layout();
  std::vector<KimiCallUsage> calls;
  const bool read = for_each_wire_record(wire_jsonl, [&](const Json& j) {
    if (!layout.carries_usage(kimi_wire_record_kind(j))) return true;
    // A usage record of another scope than a turn's sums figures counted by
    // the turn's own.
    auto* scope = str_member(j, "usageScope");
    // A record without a scope is counted. One whose scope is present but not a string, or is not
    // "turn", is left out; counting it would add the same tokens twice.
    if (j.contains("usageScope") && (!scope || *scope != "turn")) return true;
    auto u = j.find("usage");
    if (u == j.end() || !u->is_object()) return true;
    KimiCallUsage c;
    // Counters that are missing count as 0, so a partial record still yields a call. Cached input
    // goes into fields of its own and is not added to input_tokens.
    c.tokens.input_tokens = uint_member(*u, "inputOther").value_or(0);
    c.tokens.output_tokens = uint_member(*u, "output").value_or(0);
    c.tokens.cache_creation_tokens = uint_member(*u, "inputCacheCreation").value_or(0);
    c.tokens.cache_read_tokens = uint_member(*u, "inputCacheRead").value_or(0);
    if (auto* m = str_member(j, "model")) c.model = *m;
    calls.push_back(std::move(c));
    return true;
  });
  // None stands for a log that could not be opened; an opened log without usage records gives an
  // empty list.
  if (!read) return std::nullopt;
  return calls;
}

Result<std::optional<TokenUsage>> KimiCodeProvider::token_usage(const std::string& sid, const std::string&) const {
  auto dir = kimi_session_wire_file(sid);
  if (!dir) return std::optional<TokenUsage>{};
  auto calls = kimi_wire_usage(kimi_wire_jsonl_path(*dir));
  // Both an unreadable log and one without calls give none, so no figures are reported as a total
  // of zero.
  if (!calls || calls->empty()) return std::optional<TokenUsage>{};
  std::optional<TokenUsage> sum;
  for (const auto& c : *calls) add_token_usage(sum, c.tokens);
  return sum;
}

Result<std::optional<stdfs::path>> KimiCodeProvider::session_file_path(const std::string& sid, const std::string&) const {
  auto dir = kimi_session_wire_file(sid);
  if (!dir) return std::optional<stdfs::path>{};
  return std::optional<stdfs::path>(kimi_wire_jsonl_path(*dir));
}

}  // namespace brinvel::providers
