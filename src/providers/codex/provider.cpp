#include "providers/codex/provider.h"
#include "agents/paths.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

#include "base/casefold.h"
#include "base/encoding.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/enhanced_path.h"
#include "providers/jsonl_reader.h"
#include "providers/jsonl_scan.h"
#include "providers/record_kinds.h"
#include "providers/store_common.h"
#include "providers/title_rules.h"
#include "providers/utils.h"

namespace brinvel::providers {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "brinvel_lib::providers::codex";
constexpr int kMaxDepth = 7;


std::string stem_of(const stdfs::path& p) {
  auto name = p.filename().string();
  if (text::ends_with(name, ".jsonl")) name.resize(name.size() - 6);
  return name;
}

void walk(const stdfs::path& dir, int depth, RolloutFiles& out) {
  if (depth >= kMaxDepth) {
    out.incomplete = true;
    return;
  }
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec), end;
  if (ec) {
    out.incomplete = true;
    return;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      out.incomplete = true;
      break;
    }
    std::error_code ec2;
    // The listing's own file type; only links are followed with a stat.
    if (it->is_directory(ec2)) {
      walk(it->path(), depth + 1, out);
    } else if (it->path().extension() == ".jsonl") {
      out.files.push_back(it->path());
    }
  }
}

std::optional<CodexSessionMeta> meta_or_none(const stdfs::path& f) {
  auto m = read_codex_session_meta(f);
  if (!m.ok()) return std::nullopt;
  return std::move(m).value();
}

// The two passes that find a session's file among the collected rollouts.
std::optional<stdfs::path> find_in(const std::vector<stdfs::path>& files, const std::string& id) {
  for (const auto& f : files) {
    if (!rollout_name_matches(stem_of(f), id)) continue;
    auto m = meta_or_none(f);
    if (!m || m->id.empty() || m->id == id) return f;
  }
  for (const auto& f : files) {
    auto m = meta_or_none(f);
    if (m && m->id == id) return f;
  }
  return std::nullopt;
}

std::string session_id_for(const stdfs::path& f, const std::optional<CodexSessionMeta>& meta) {
  if (meta && !meta->id.empty()) return meta->id;
  return codex_id_from_rollout_name(stem_of(f));
}

// "2026-01-31T09:05:07.123Z" is shown as "2026-01-31  09:05:07".
std::string export_time(const std::string& ts) {
  if (ts.size() >= 19 && ts[10] == 'T') return ts.substr(0, 10) + "  " + ts.substr(11, 8);
  return ts;
}

bool has(std::string_view line, std::string_view needle) { return has_bytes(line, needle); }


}  // namespace

bool is_non_blank(std::string_view s) { return !text::trim(s).empty(); }

Result<stdfs::path> codex_sessions_dir() {
  TRY_ASSIGN(auto home, agents::home(agents::kCodex));
  return home / "sessions";
}

RolloutFiles collect_codex_rollout_files(const stdfs::path& dir) {
  RolloutFiles out;
  if (!path_present(dir)) return out;
  walk(dir, 0, out);
  return out;
}

std::optional<CodexSessionMeta> parse_codex_session_meta(std::string_view line) {
  // The record carries the base instructions, tens of kilobytes: its few
  // members are read without a tree when the line's shape allows.
  // A sub-agent's record names its parent, which only the full reading takes.
  if (auto v = has(line, "parent_thread_id") ? std::nullopt : read_codex_meta(line)) {
    if (!v->session_meta || !json_line_valid(line)) return std::nullopt;
    CodexSessionMeta m;
    if (!v->payload_object) return m;
    if (v->id) m.id = std::move(*v->id);
    if (v->cwd) m.cwd = std::move(*v->cwd);
    if (v->timestamp) m.timestamp = std::move(*v->timestamp);
    if (v->model_provider && is_non_blank(*v->model_provider))
      m.model_provider = std::string(text::trim(*v->model_provider));
    return m;
  }
  auto j = parse_json_line(line);
  if (!j || !j->is_object()) return std::nullopt;
  auto* type = str_member(*j, "type");
  if (!type || *type != "session_meta") return std::nullopt;
  CodexSessionMeta m;
  auto p = j->find("payload");
  if (p == j->end() || !p->is_object()) return m;
  if (auto* s = str_member(*p, "id")) m.id = *s;
  if (auto* s = str_member(*p, "cwd")) m.cwd = *s;
  if (auto* s = str_member(*p, "timestamp")) m.timestamp = *s;
  if (auto* s = str_member(*p, "model_provider"); s && is_non_blank(*s)) m.model_provider = std::string(text::trim(*s));
  if (auto* s = str_member(*p, "parent_thread_id"); s && is_non_blank(*s)) m.parent_thread_id = *s;
  return m;
}

namespace {

// The first session_meta record, read from where the reader stands.
Result<CodexSessionMeta> session_meta_of(JsonlReader& reader, const stdfs::path& file) {
  std::string_view line;
  while (reader.next(line)) {
    if (!has(line, "session_meta")) continue;
    if (auto m = parse_codex_session_meta(line)) return *m;
  }
  if (reader.failed()) return AppError::io("读取 rollout 文件失败: " + file.string());
  return AppError::other("JSONL 文件中未找到 session_meta");
}

}  // namespace

Result<CodexSessionMeta> read_codex_session_meta(const stdfs::path& file) {
  TRY_ASSIGN(auto reader, JsonlReader::open(file, JsonlReader::Access::Windows));
  // The record is a rollout's first line, a few KiB to tens of KiB (it
  // carries the base instructions): it is looked for in the lines a window
  // at the head holds whole before the file is read in blocks, since a
  // search reads it at a session's first hit and a block is most of a file.
  constexpr size_t kHead = 64 * 1024;
  // The window's room is kept per thread: a search reads the head of every
  // session it finds, and a fresh 64 KiB each time was zeroed and faulted in
  // again, which cost more than reading it.
  thread_local std::string head;
  const size_t got = reader.read_at(0, kHead, head);
  if (!reader.failed()) {
    // A last line without a line feed counts only where the file ends.
    const bool whole_file = reader.size() <= kHead;
    std::string_view rest(head.data(), got);
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      if (nl == std::string_view::npos && !whole_file) break;
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!has(line, "session_meta")) continue;
      if (auto m = parse_codex_session_meta(line)) return *m;
    }
  }
  reader.rewind();
  return session_meta_of(reader, file);
}

std::string codex_id_from_rollout_name(std::string_view stem) {
  auto p = stem.find("rollout-");
  if (p != std::string_view::npos) {
    auto rest = stem.substr(p + 8);
    if (rest.size() >= 21) return std::string(rest.substr(20));
  }
  return std::string(stem);
}

bool rollout_name_matches(std::string_view stem, std::string_view id) {
  if (id.empty()) return false;
  if (stem == id) return true;
  return stem.size() > id.size() && text::ends_with(stem, id) && stem[stem.size() - id.size() - 1] == '-';
}

Result<std::optional<stdfs::path>> find_codex_rollout_path(const std::string& session_id) {
  TRY_ASSIGN(auto dir, codex_sessions_dir());
  if (!is_safe_session_id(session_id) || !path_present(dir)) return std::optional<stdfs::path>{};
  auto files = collect_codex_rollout_files(dir);
  return find_in(files.files, session_id);
}

namespace {

// Lines the reading of a rollout's messages needs: the messages, where a
// turn starts, a compaction and the agent's failures. Others are passed
// over without parsing where only the messages are wanted.
bool message_reading_line(std::string_view line) {
  if (has(line, "\"response_item\"") && has(line, "\"message\"") &&
      (has(line, "\"user\"") || has(line, "\"assistant\"")))
    return true;
  return has(line, "\"task_started\"") || has(line, "\"compacted\"") || has(line, "\"error\"");
}

}  // namespace

void CodexTitleScan::feed(std::string_view line) {
  if (done()) return;
  // Only these lines can carry a title or a prompt; the rest of a long
  // rollout is skipped without parsing it.
  if (!has(line, "turn_context") && !has(line, "user_message") && !has(line, "\"user\"")) return;
  auto info = codex_session_info_from_lines(text::lossy_utf8(line));
  if (auto* t = std::get_if<CodexTitle>(&info)) {
    state_ = State::Named;
    shown_ = t->text;
  } else if (auto* c = std::get_if<CodexCandidate>(&info); c && state_ == State::None) {
    state_ = State::Prompted;
    auto first = first_nonempty_line(c->text);
    shown_ = first ? std::optional<std::string>(truncate_preview(*first)) : std::nullopt;
  }
}

std::string codex_rollout_updated_at(JsonlReader& rollout) {
  auto last = last_dated_record(rollout, [](const Json& record) {
    auto* at = str_member(record, "timestamp");
    return at && !at->empty();
  });
  auto* stamp = last ? str_member(*last, "timestamp") : nullptr;
  const std::optional<std::time_t> ts = stamp ? parse_rfc3339(*stamp) : std::nullopt;
  const auto mtime = static_cast<std::time_t>(rollout.mtime_sec());
  return time_text::local(ts ? std::max(*ts, mtime) : mtime);
}

namespace {

// One rollout as the listing shows it; none when a project is asked for and
// the rollout belongs to another.
std::optional<CliSession> listed_rollout(const stdfs::path& f, const std::optional<std::string>& project,
                                         const std::string& wanted) {
  auto opened = JsonlReader::open(f);
  std::optional<CodexSessionMeta> meta;
  if (opened.ok()) {
    if (auto m = session_meta_of(*opened, f); m.ok()) meta = std::move(m).value();
  }
  if (project && (!meta || meta->cwd.empty() || claude::normalize_slashes(meta->cwd) != wanted)) return std::nullopt;
  if (meta && meta->parent_thread_id) return std::nullopt;
  CliSession s;
  s.id = session_id_for(f, meta);
  s.provider_id = "codex";
  s.created_at = codex_created_at(meta ? std::string_view(meta->timestamp) : std::string_view(), file_birth_time(f));
  // One pass gives the title and the message count.
  std::uint32_t count = 0;
  if (opened.ok()) {
    auto& reader = *opened;
    reader.rewind();
    CodexTitleScan scan;
    CodexRolloutReading counting;
    std::string_view line;
    while (reader.next(line)) {
      if (!scan.done()) scan.feed(line);
      if (message_reading_line(line))
        if (auto j = parse_json_line(text::lossy_utf8(line))) counting.feed(*j);
    }
    if (!reader.failed()) s.title = scan.result();
    count = counting.turns();
    s.updated_at = codex_rollout_updated_at(reader);
  } else if (auto mtime = file_modified_time(f)) {
    s.updated_at = time_text::local(*mtime);
  }
  s.message_count = count;
  s.project_path = meta ? meta->cwd : project.value_or("");
  s.file_path = f.string();
  return s;
}

// The row a rollout's search hits are named by: its own, or for a
// sub-agent's the row of the thread that spawned it (followed up through
// nested sub-agents), since the listing shows a sub-agent only under its
// parent. None when no parent is found among `all`; the walk is bounded so
// rollouts naming each other end it.
std::optional<CliSession> search_row_of(const stdfs::path& f, const std::vector<stdfs::path>& all) {
  stdfs::path at = f;
  for (int depth = 0; depth < 16; ++depth) {
    auto meta = meta_or_none(at);
    if (!meta || !meta->parent_thread_id) return listed_rollout(at, std::nullopt, {});
    auto parent = find_in(all, *meta->parent_thread_id);
    if (!parent) return std::nullopt;
    at = std::move(*parent);
  }
  return std::nullopt;
}

}  // namespace

CodexListingFacts codex_listing_facts(std::string_view lines) {
  CodexListingFacts facts;
  CodexTitleScan scan;
  CodexRolloutReading counting;
  for (auto line : text::split(lines, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!scan.done()) scan.feed(line);
    if (message_reading_line(line))
      if (auto j = parse_json_line(text::lossy_utf8(line))) counting.feed(*j);
  }
  facts.message_count = counting.turns();
  facts.title = scan.result();
  return facts;
}

std::string codex_created_at(std::string_view recorded, std::optional<std::time_t> file_time) {
  if (auto own = parse_rfc3339(recorded)) return local_time_from_epoch_seconds(*own);
  return file_time ? local_time_from_epoch_seconds(*file_time) : std::string();
}

Result<std::optional<std::string>> codex_rollout_title(const stdfs::path& file) {
  TRY_ASSIGN(auto reader, JsonlReader::open(file));
  CodexTitleScan scan;
  std::string_view line;
  while (!scan.done() && reader.next(line)) scan.feed(line);
  if (reader.failed()) return AppError::io("读取 rollout 文件失败: " + file.string());
  return scan.result();
}

Result<std::vector<CliSession>> list_codex_sessions(const std::optional<std::string>& project, bool limit_to_30) {
  TRY_ASSIGN(auto dir, codex_sessions_dir());
  std::vector<CliSession> out;
  if (!path_present(dir)) return out;
  auto files = collect_codex_rollout_files(dir);
  const std::string wanted = project ? claude::normalize_slashes(*project) : std::string();
  // Rollouts are read whole (for the count and the last time), several at a time.
  out = collect_in_file_order<CliSession>(
      files.files.size(), files.files.size(),
      [&](size_t i, std::vector<CliSession>& found, std::uint64_t, const std::atomic<bool>&) {
        const auto& f = files.files[i];
        if (stem_of(f).empty()) return;
        if (auto s = listed_rollout(f, project, wanted)) found.push_back(std::move(*s));
      });
  sort_newest_first(out);
  if (limit_to_30 && out.size() > 30) out.resize(30);
  return out;
}

Result<SpawnConfig> CodexProvider::launch(const SpawnOptions& o, agents::Argv& argv) const {
  using agents::ValueKind;
  SpawnConfig c;
  c.command = "codex";
  // Resuming names the session: "codex resume <id>" opens exactly that one
  // (a bare "--last" is no option of the top-level command and would pick the
  // newest session rather than the chosen one).
  bool resume = o.resume_session_id && !o.resume_session_id->empty();
  if (resume) argv.flag("resume");
  if (o.model) argv.value(ValueKind::Model, "--model", *o.model);
  if (resume) argv.value(ValueKind::Session, *o.resume_session_id);
  // "codex resume <id> <prompt>" goes on with that message (the rotation's
  // resume prompt after a switch of profile).
  if (resume && o.initial_prompt) argv.value(ValueKind::Prompt, *o.initial_prompt);
  c.env = o.env_overrides;
  c.env["TERM"] = "xterm-256color";
  c.cwd = o.project_path;
  return c;
}

Result<std::optional<stdfs::path>> CodexProvider::sessions_dir() const {
  TRY_ASSIGN(auto dir, codex_sessions_dir());
  if (!path_present(dir)) return std::optional<stdfs::path>{};
  return std::optional<stdfs::path>(dir);
}

Result<bool> CodexProvider::session_exists(const std::string& sid, const std::string&) const {
  TRY_ASSIGN(auto f, find_codex_rollout_path(sid));
  return f.has_value();
}

Result<SessionState> CodexProvider::session_state(const std::string& sid, const std::string&) const {
  if (sid.empty()) return SessionState::Missing;
  TRY_ASSIGN(auto dir, codex_sessions_dir());
  if (!path_present(dir)) return SessionState::Unknown;
  auto files = collect_codex_rollout_files(dir);
  if (find_in(files.files, sid)) return SessionState::Found;
  return files.incomplete ? SessionState::Unknown : SessionState::Missing;
}

Result<std::optional<std::string>> CodexProvider::clone_session(const std::string& sid, const std::string&) const {
  TRY_ASSIGN(auto f, find_codex_rollout_path(sid));
  if (!f) return std::optional<std::string>{};
  auto new_id = uuid::new_v4();
  auto content = fs::read_file(*f);
  if (!content.ok()) return AppError::io(content.error().text());
  std::string rewritten;
  for (auto line : text::split(*content, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string out_line;
    if (!text::trim(line).empty()) {
      Json j = Json::parse(line.begin(), line.end(), nullptr, false);
      auto* type = j.is_discarded() ? nullptr : str_member(j, "type");
      if (type && *type == "session_meta") {
        if (auto p = j.find("payload"); p != j.end() && p->is_object()) (*p)["id"] = new_id;
        try {
          out_line = j.dump();
        } catch (const std::exception& e) {
          return AppError::other(std::string("序列化 session_meta 失败: ") + e.what());
        }
      } else {
        out_line = std::string(line);
      }
    }
    rewritten += out_line;
    rewritten += '\n';
  }
  // split() yields a last empty piece after a final line break; keep exactly one.
  if (text::ends_with(*content, "\n")) rewritten.pop_back();
  else if (rewritten.empty()) rewritten = "\n";
  if (!f->has_parent_path()) return AppError::other("原 rollout 文件无父目录");
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
  auto target = f->parent_path() / ("rollout-" + std::string(stamp) + "-" + new_id + ".jsonl");
  fs::AtomicWriteOptions opt;
  opt.backup = false;
  auto w = fs::write_file_atomic(target, rewritten, opt);
  if (!w.ok()) return AppError::io(w.error().text());
  return std::optional<std::string>(new_id);
}

Result<std::optional<std::string>> CodexProvider::detect_latest_session(const std::string& project) const {
  TRY_ASSIGN(auto dir, codex_sessions_dir());
  if (!path_present(dir)) {
    log::warn(kLogTarget, "[Codex] Sessions dir does not exist: " + dir.string());
    return std::optional<std::string>{};
  }
  auto files = collect_codex_rollout_files(dir);
  const std::string wanted = claude::normalize_slashes(project);
  std::optional<stdfs::path> best;
  std::time_t best_time = 0;
  for (const auto& f : files.files) {
    auto meta = meta_or_none(f);
    if (!project.empty() && (!meta || meta->cwd.empty() || claude::normalize_slashes(meta->cwd) != wanted)) continue;
    if (meta && meta->parent_thread_id) continue;
    std::error_code ec;
    if (!stdfs::exists(f, ec)) continue;
    auto t = file_birth_time(f);
    if (!t) t = file_modified_time(f);
    std::time_t tt = t.value_or(0);
    if (!best || tt > best_time) {
      best = f;
      best_time = tt;
    }
  }
  if (!best) return std::optional<std::string>{};
  return std::optional<std::string>(session_id_for(*best, meta_or_none(*best)));
}

Result<std::vector<CliSession>> CodexProvider::list_sessions(const std::string& project) const {
  return list_codex_sessions(project, true);
}

Result<std::vector<CliSession>> CodexProvider::list_all_sessions() const { return list_all_sessions_with_hints({}); }

Result<std::vector<CliSession>> CodexProvider::list_all_sessions_with_hints(const std::vector<std::string>&) const {
  TRY_ASSIGN(auto all, list_codex_sessions(std::nullopt, false));
  std::vector<CliSession> out;
  for (auto& s : all)
    if (is_non_blank(s.project_path)) out.push_back(std::move(s));
  return out;
}

Result<std::vector<CliMessage>> CodexProvider::read_messages(const std::string& sid, const std::string&) const {
  TRY_ASSIGN(auto f, find_codex_rollout_path(sid));
  if (!f) return AppError::not_found("Codex 会话 '" + sid + "' 未找到");
  return read_codex_rollout_messages(*f);
}

namespace {

// Codex wraps an attached image in markup of its own:
// <image name=[Image #1] path="red.png">, the image, </image>.
std::optional<std::string> image_markup_name(std::string_view t) {
  t = text::trim(t);
  if (t == "</image>") return std::string();
  if (!text::starts_with(t, "<image name=") || t.back() != '>') return std::nullopt;
  auto name = t.substr(12);
  auto end = name.find(name.front() == '[' ? ']' : ' ');
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(name.substr(0, name.front() == '[' ? end + 1 : end));
}

}  // namespace

std::optional<std::vector<MessagePart>> codex_image_parts(const Json& payload, std::string& content) {
  auto items = payload.find("content");
  if (items == payload.end() || !items->is_array()) return std::nullopt;
  std::vector<MessagePart> parts;
  std::vector<std::string> texts;
  bool image = false;
  for (const auto& item : *items) {
    auto* type = str_member(item, "type");
    if (type && *type == "input_image") {
      auto* url = str_member(item, "image_url");
      auto saved = url ? claude::save_chat_image_url(*url) : std::nullopt;
      if (!saved) continue;
      parts.push_back(MessagePart{"image", {}, saved->path, saved->media_type});
      image = true;
      continue;
    }
    auto t = codex_content_item_text(item);
    if (!t) continue;
    if (auto name = image_markup_name(*t)) {
      if (!name->empty()) texts.push_back(*name);
      continue;
    }
    texts.push_back(*t);
    parts.push_back(MessagePart{"text", *t, {}, {}});
  }
  if (!image) return std::nullopt;
  content.clear();
  for (const auto& t : texts) content += (content.empty() ? "" : "\n") + t;
  return parts;
}

std::optional<CliMessage> codex_rollout_message(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto* type = str_member(record, "type");
  if (!type || *type != "response_item") return std::nullopt;
  auto p = record.find("payload");
  if (p == record.end() || !p->is_object()) return std::nullopt;
  auto* pt = str_member(*p, "type");
  if (!pt || *pt != "message") return std::nullopt;
  auto* role = str_member(*p, "role");
  std::string r;
  if (role && *role == "user") r = "human";
  else if (role && *role == "assistant") r = "assistant";
  else return std::nullopt;
  auto body = codex_message_text(*p);
  if (!body || body->empty()) return std::nullopt;
  if (r == "human" && is_injected_context_block(*body)) return std::nullopt;
  CliMessage m;
  m.role = r;
  m.content = *body;
  if (r == "human") m.parts = codex_image_parts(*p, m.content);
  if (auto* ts = str_member(record, "timestamp")) m.timestamp = *ts;
  return m;
}

Result<std::vector<CliMessage>> read_codex_rollout_messages(const std::filesystem::path& rollout) {
  const auto* f = &rollout;
  TRY_ASSIGN(auto reader, JsonlReader::open(*f));
  CodexRolloutReading reading;
  std::string_view line;
  while (reader.next(line)) {
    auto j = parse_json_line(text::lossy_utf8(line));
    if (!j) continue;
    reading.feed(*j);
  }
  if (reader.failed()) return AppError::io("读取 rollout 文件失败: " + f->string());
  return reading.finish();
}

Result<std::uint64_t> CodexProvider::count_messages(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto msgs, read_messages(sid, project));
  return static_cast<std::uint64_t>(conversation_message_count(msgs));
}

const RecordLayout& codex_rollout_layout() {
  static const RecordLayout layout(
      "codex",
      {// The conversation, where a turn starts, a compaction and the agent's
       // failures: an error event, or the end of a turn that failed (Codex
       // 0.177 writes a refused request only there).
       kCodexSessionMetaKind, "response_item/message", "event_msg/task_started", "compacted", "event_msg/error",
       "event_msg/task_complete",
       // A sub-agent's start: the call's task and the answer naming it.
       "response_item/function_call", "response_item/function_call_output"},
      {// The settings of a turn and of the thread, the world it ran in, each
       // response's usage and its echo.
       kCodexTurnContextKind, "world_state", kCodexUsageRecordKind, kCodexUsageEventKind, "event_msg/thread_settings_applied",
       // Events repeating what the response items hold (the user's and the
       // agent's messages, items and turns finished).
       "event_msg/user_message", "event_msg/agent_message", "event_msg/item_completed", "event_msg/turn_aborted", "event_msg/agent_reasoning",
       // The model's reasoning and the tool traffic of a turn, which the
       // conversation does not show.
       "response_item/reasoning", "response_item/custom_tool_call", "response_item/custom_tool_call_output", "response_item/local_shell_call",
       "response_item/web_search_call", "event_msg/exec_command_begin", "event_msg/exec_command_end",
       "event_msg/patch_apply_begin", "event_msg/patch_apply_end"},
      // Each response's usage, and the event echoing it.
      {kCodexUsageRecordKind, kCodexUsageEventKind});
  return layout;
}

bool codex_kind_is(std::string_view kind, std::string_view type, std::optional<std::string_view> payload_type) {
  if (type != "event_msg" && type != "response_item") return kind == type;
  return kind.size() == type.size() + 1 + payload_type.value_or("").size() && text::starts_with(kind, type) &&
         kind[type.size()] == '/' && kind.substr(type.size() + 1) == payload_type.value_or("");
}

void CodexUsageTally::feed(const Json& record) {
  if (!record.is_object()) return;
  const auto kind = codex_record_kind(record);
  if (!codex_rollout_layout().carries_usage(kind)) return;
  const Json* payload = member(record, "payload");
  if (!payload || !payload->is_object()) return;
  auto object = [](const Json& o, const char* k) -> const Json* {
    const Json* m = member(o, k);
    return m && m->is_object() ? m : nullptr;
  };
  auto add = [&](const Json& usage) {
    const CodexUsage u{uint_member(usage, "input_tokens").value_or(0),
                       uint_member(usage, "cached_input_tokens").value_or(0),
                       uint_member(usage, "output_tokens").value_or(0)};
    if (u.input == 0 && u.output == 0) return;
    auto& sum = by_kind_[kind];
    sum.input += u.input;
    sum.cached += u.cached;
    sum.output += u.output;
  };
  if (kind == kCodexUsageRecordKind) {
    const Json* usage = object(*payload, "usage");
    auto* id = str_member(*payload, "response_id");
    if (usage && id && !id->empty() && responses_.insert(*id).second) add(*usage);
  } else if (kind == kCodexUsageEventKind) {
    const Json* info = object(*payload, "info");
    const Json* last = info ? object(*info, "last_token_usage") : nullptr;
    // The event after a record only echoes it.
    if (!last || !responses_.empty()) return;
    std::optional<CodexTokenTotal> total;
    if (const Json* t = object(*info, "total_token_usage"))
      total = CodexTokenTotal{uint_member(*t, "input_tokens").value_or(0), uint_member(*t, "output_tokens").value_or(0)};
    if (!repeats_.repeats(total)) add(*last);
  }
}

std::optional<std::map<std::string, CodexUsage>> codex_rollout_usage_by_kind(const std::filesystem::path& rollout) {
  auto reader = JsonlReader::open(rollout);
  if (!reader.ok()) return std::nullopt;
  CodexUsageTally tally;
  std::string_view line;
  while (reader->next(line))
    if (auto j = parse_json_line(line)) tally.feed(*j);
  if (reader->failed()) return std::nullopt;
  return tally.by_kind();
}

std::string codex_record_kind(const Json& record) {
  auto* type = str_member(record, "type");
  if (!type) return {};
  // The kinds of events and response items are their payloads' (codex_kind_is).
  if (*type != "event_msg" && *type != "response_item") return *type;
  auto p = record.find("payload");
  auto* pt = p != record.end() ? str_member(*p, "type") : nullptr;
  return *type + "/" + (pt ? *pt : std::string());
}

void CodexRolloutReading::feed(const Json& record) {
  if (!record.is_object()) return;
  const auto kind = codex_record_kind(record);
  tally_.note(kind);
  std::optional<std::string> ts;
  if (auto* t = str_member(record, "timestamp")) ts = *t;
  auto payload = record.find("payload");
  if (kind == "response_item/message") {
    if (auto m = codex_rollout_message(record)) out_.push_back(std::move(*m));
  } else if (kind == "event_msg/task_started") {
    turn_start_ = out_.size();
  } else if (kind == "compacted") {
    // The compaction call's reply is the summary the record carries at its
    // end: it is no answer to anyone, the separator stands for it.
    const std::string* summary = payload != record.end() ? str_member(*payload, "message") : nullptr;
    for (size_t i = out_.size(); summary && i > turn_start_; --i) {
      const auto& m = out_[i - 1];
      if (m.role == "assistant" && !m.content.empty() && text::ends_with(*summary, m.content)) {
        out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(i - 1));
        break;
      }
    }
    out_.push_back(CliMessage{"system", std::string(kCodexCompactionSeparator), ts, std::nullopt});
  } else if (kind == "response_item/function_call") {
    // Only a spawning call's task is kept; other tool calls the
    // conversation does not show.
    auto* call = payload != record.end() ? str_member(*payload, "call_id") : nullptr;
    auto* name = payload != record.end() ? str_member(*payload, "name") : nullptr;
    auto* args = payload != record.end() ? str_member(*payload, "arguments") : nullptr;
    if (call && name && *name == "spawn_agent") {
      std::string task;
      if (auto a = args ? parse_json_line(*args) : std::nullopt; a && a->is_object())
        if (auto* m = str_member(*a, "message")) task = *m;
      spawn_tasks_[*call] = std::move(task);
    }
  } else if (kind == "response_item/function_call_output") {
    if (auto agent = codex_spawned_agent(record)) {
      auto* call = str_member(*payload, "call_id");
      auto task = call ? spawn_tasks_.find(*call) : spawn_tasks_.end();
      out_.push_back(CliMessage{"system", codex_subagent_note(*agent, task != spawn_tasks_.end() ? task->second : ""),
                                ts, std::nullopt});
    }
  } else if (kind == "event_msg/error") {
    const std::string* what = payload != record.end() ? str_member(*payload, "message") : nullptr;
    add_failure(what ? *what : std::string("Codex 报告了错误"), ts);
  } else if (kind == "event_msg/task_complete") {
    // A turn that ended well repeats its last answer here; one that failed
    // carries the failure's words.
    const Json* failure = payload != record.end() ? member(*payload, "error") : nullptr;
    if (failure && failure->is_object()) {
      const std::string* what = str_member(*failure, "message");
      add_failure(what && is_non_blank(*what) ? *what : std::string("Codex 报告了错误"), ts);
    }
  }
}

void CodexRolloutReading::add_failure(std::string words, std::optional<std::string> ts) {
  // The error event and the failed turn's end may tell of one failure: a
  // turn's run of failures reads as one, in the words of its last.
  if (out_.size() > turn_start_ && out_.back().role == "error") out_.pop_back();
  out_.push_back(CliMessage{"error", std::move(words), std::move(ts), std::nullopt});
}

bool CodexEventRepeats::repeats(const std::optional<CodexTokenTotal>& total) {
  if (!total) return false;
  const bool same = last_ && *last_ == *total;
  last_ = total;
  return same;
}

std::optional<CodexSpawnedAgent> codex_spawned_agent(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto* type = str_member(record, "type");
  auto p = record.find("payload");
  if (!type || *type != "response_item" || p == record.end() || !p->is_object()) return std::nullopt;
  auto* pt = str_member(*p, "type");
  auto* output = str_member(*p, "output");
  if (!pt || *pt != "function_call_output" || !output) return std::nullopt;
  auto answer = parse_json_line(*output);
  if (!answer || !answer->is_object()) return std::nullopt;
  auto* id = str_member(*answer, "agent_id");
  if (!id || !is_non_blank(*id)) return std::nullopt;
  CodexSpawnedAgent a{*id, {}};
  if (auto* n = str_member(*answer, "nickname")) a.nickname = *n;
  return a;
}

std::string codex_subagent_note(const CodexSpawnedAgent& agent, std::string_view task) {
  const std::string name = agent.nickname.empty() ? std::string("—") : agent.nickname;
  return "── 子代理 " + name + "（" + agent.id + "）：" + std::string(task.empty() ? std::string_view("—") : task) +
         " ──";
}

std::uint64_t CodexRolloutReading::turns() const {
  return static_cast<std::uint64_t>(conversation_message_count(out_));
}

std::vector<CliMessage> CodexRolloutReading::finish() {
  auto out = std::move(out_);
  if (auto note = tally_.note_text()) out.push_back(CliMessage{"system", *note, std::nullopt, std::nullopt});
  return out;
}

Result<std::optional<std::string>> CodexProvider::session_title(const std::string& sid, const std::string&) const {
  TRY_ASSIGN(auto f, find_codex_rollout_path(sid));
  if (!f) {
    log::warn(kLogTarget, "[Codex] No JSONL file found for session_ref=" + sid);
    return std::optional<std::string>{};
  }
  return codex_rollout_title(*f);
}

Result<std::string> CodexProvider::export_markdown(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto msgs, read_messages(sid, project));
  TRY_ASSIGN(auto title, session_title(sid, project));
  std::string md = markdown_export_head(title.value_or("Codex Session"), project, sid, msgs.size());
  for (const auto& m : msgs) {
    md += "### ";
    md += m.role == "human" ? "👨💻 User" : "🤖 Codex";
    if (m.timestamp) md += "  `" + export_time(*m.timestamp) + "`";
    md += "\n\n" + m.content + "\n\n";
  }
  return md;
}

Result<std::vector<SearchHit>> CodexProvider::search_hits(const std::string& query, std::size_t max_results,
                                                         HitForm form) const {
  return search_with(query, max_results, form, nullptr);
}

Status<> CodexProvider::emit_search_hits(const std::string& query, std::size_t max_results,
                                          const std::function<bool(SearchHit&)>& emit) const {
  TRY(search_with(query, max_results, HitForm::Json, emit));
  return ok_unit();
}

Result<std::vector<SearchHit>> CodexProvider::search_with(const std::string& query, std::size_t max_results, HitForm form,
                                                         const std::function<bool(SearchHit&)>& emit) const {
  TRY_ASSIGN(auto dir, codex_sessions_dir());
  return search_codex_rollouts(dir, query, max_results, form, emit);
}

Result<std::vector<SearchHit>> search_codex_rollouts(const stdfs::path& dir, const std::string& query,
                                                     std::size_t max_results, HitForm form,
    const std::function<bool(SearchHit&)>& emit) {
  std::vector<SearchHit> out;
  if (!path_present(dir) || max_results == 0) return out;
  const std::string q = text::fold_case(query);
  auto files = collect_codex_rollout_files(dir);
  // A hit's line holds the query in its bytes as written, so the scanner
  // hands over exactly the lines worth parsing.
  ScannerPool scanners(q, {});
  // An ASCII query is found in the text as written, A-Z taken as a-z: the
  // same place folding the whole text would give (folding keeps lengths and
  // makes no other ASCII), without a folded copy per line.
  const bool ascii = std::all_of(q.begin(), q.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  auto find_query = [&](const std::string& t) { return ascii ? find_ascii_folded(t, q) : text::fold_case(t).find(q); };
  const size_t query_chars = char_count(q);
  return collect_in_file_order<SearchHit>(
      files.files.size(), max_results,
      [&](size_t i, std::vector<SearchHit>& hits, std::uint64_t cap, const std::atomic<bool>& stop) {
        const auto& f = files.files[i];
        // The session is named at its first hit by the listing's own row
        // (a sub-agent's by its parent's), and the reply text its hits start
        // with is encoded then, once. A sub-agent whose parent is gone gives
        // no hit: no row could open it.
        std::optional<std::optional<CliSession>> session;
        std::string head;
        // A streamed reply takes the file's hits as batches of text.
        std::optional<HitBatches> batches;
        if (emit) batches.emplace(hits);
        // A line's text and time, their room kept from line to line.
        CodexMessageBuffers read;
        scanners.scan_candidates(f, [&](const CandidateLine& c) {
          if (stop.load(std::memory_order_relaxed)) return true;
          const std::string_view raw = c.text;
          if (!codex_line_may_hold_message(raw)) return false;
          std::optional<std::string> owned_ts, owned_hit;
          const std::string* hit = nullptr;
          const std::string* ts = nullptr;
          size_t at = std::string::npos;
          // Only user and assistant messages are searched: the light reading
          // dismisses the other records (tool output, reasoning, token counts,
          // each message again as an event) and gives a message's text
          // without a JSON tree; the line must still be valid JSON.
          if (read_codex_message(raw, read)) {
            if (!read.has_text || (at = find_query(read.text)) == std::string::npos) return false;
            // A valid line is valid UTF-8 as well: its strings are checked as it is.
            if (!json_line_valid(raw)) return false;
            hit = &read.text;
            if (read.has_timestamp) ts = &read.timestamp;
          } else {
            if (!text::is_valid_utf8(raw)) return false;
            auto j = parse_json_line(raw);
            if (!j || !j->is_object()) return false;
            if (auto* t = str_member(*j, "timestamp")) owned_ts = *t;
            auto* type = str_member(*j, "type");
            auto p = j->find("payload");
            if (!type || p == j->end() || !p->is_object()) return false;
            auto* pt = str_member(*p, "type");
            if (*type == "response_item" && pt && *pt == "message") {
              auto* role = str_member(*p, "role");
              if (role && *role == "developer") return false;
              auto body = codex_message_text(*p);
              if (body && (at = find_query(*body)) != std::string::npos) owned_hit = *body;
            } else if (*type == "event_msg" && pt && *pt == "user_message") {
              auto* msg = str_member(*p, "message");
              if (msg && (at = find_query(*msg)) != std::string::npos) owned_hit = *msg;
            }
            if (!owned_hit) return false;
            hit = &*owned_hit;
            if (owned_ts) ts = &*owned_ts;
          }
          if (!session) {
            session.emplace(search_row_of(f, files.files));
            if (*session) append_search_hit_head(head, **session);
          }
          if (!*session) return true;
          const std::string snippet = search_snippet_at(*hit, at, query_chars);
          const auto local = ts ? local_time_of_record(*ts) : std::nullopt;
          std::optional<std::string_view> when;
          if (local) when = *local;
          if (batches) {
            std::string& text = batches->start_hit();
            text += head;
            append_search_hit_tail(text, snippet, {}, when);
            batches->end_hit();
            return batches->count() >= cap;
          }
          if (form == HitForm::Json) {
            SearchHit h;
            h.json.reserve(head.size() + snippet.size() + (ts ? ts->size() : 0) + 64);
            h.json = head;
            append_search_hit_tail(h.json, snippet, {}, when);
            hits.push_back(std::move(h));
          } else {
            hits.push_back(make_search_hit(search_hit_of(**session, snippet, when), form));
          }
          return hits.size() >= cap;
        });
      },
      emit);
}

Result<std::optional<TokenUsage>> CodexProvider::token_usage(const std::string& sid, const std::string&) const {
  TRY_ASSIGN(auto f, find_codex_rollout_path(sid));
  if (!f) return std::optional<TokenUsage>{};
  auto by_kind = codex_rollout_usage_by_kind(*f);
  if (!by_kind) return AppError::io("读取 rollout 文件失败: " + f->string());
  if (by_kind->empty()) return std::optional<TokenUsage>{};
  TokenUsage t;
  std::uint64_t cached = 0;
  for (const auto& [kind, u] : *by_kind) {
    t.input_tokens += u.input;
    t.output_tokens += u.output;
    cached += u.cached;
  }
  t.cache_read_tokens = cached;
  return std::optional<TokenUsage>(t);
}

Result<std::optional<stdfs::path>> CodexProvider::session_file_path(const std::string& sid, const std::string&) const {
  return find_codex_rollout_path(sid);
}

}  // namespace brinvel::providers
