#include "providers/claude_code/provider.h"
#include "agents/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/casefold.h"
#include "base/text.h"
#include "base/time_text.h"
#include "providers/claude_code/clear_chains.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/enhanced_path.h"
#include "providers/jsonl_reader.h"
#include "providers/jsonl_scan.h"
#include "providers/store_common.h"
#include "providers/utils.h"

namespace brinvel::providers {

namespace stdfs = std::filesystem;

namespace {

constexpr size_t kHeadBytes = 65536;

Result<stdfs::path> projects_dir() {
  TRY_ASSIGN(auto dir, agents::claude_config_dir());
  return dir / "projects";
}



// A transcript's head carries its working directory, first prompt and first
// time within its first lines, and its tail the last record's time; a
// listing reads small windows at both ends first and the larger windows
// only when those do not tell.
constexpr size_t kHeadProbe = 8192;
constexpr size_t kTailProbe = 4096;

bool head_complete(const claude::SessionHead& h) {
  return h.cwd && h.title && h.has_user_message && h.first_timestamp;
}

// What the first 64 KiB say. The scan stops at the line that completes it, so
// a probe whose whole lines complete it says what the full head says.
claude::SessionHead scan_head(JsonlReader& file) {
  auto probe = file.read_at(0, kHeadProbe);
  if (probe.size() >= file.size()) return claude::scan_claude_session_head(probe);
  auto whole_lines = std::string_view(probe).substr(0, probe.rfind('\n') + 1);
  if (!whole_lines.empty()) {
    auto h = claude::scan_claude_session_head(whole_lines);
    if (head_complete(h)) return h;
  }
  // Invalid sequences are repaired line by line as the scan reaches them.
  return claude::scan_claude_session_head(file.read_at(0, kHeadBytes));
}

// The time of the transcript's last timed record; past the tail's bound the
// file's time stands in.
std::optional<std::string> last_record_time(JsonlReader& file) {
  auto j = last_dated_record(file, claude::has_timestamp_text);
  if (!j) return std::nullopt;
  return *str_member(*j, "timestamp");
}

// A record's time as the local text the library shows, when it parses.
std::optional<std::string> local_time_of(const std::optional<std::string>& stamp) {
  return local_time_of_record(stamp ? std::optional<std::string_view>(*stamp) : std::nullopt);
}

}  // namespace

std::string claude_transcript_updated_at(JsonlReader& transcript) {
  auto last = local_time_of(last_record_time(transcript));
  return last ? *last : time_text::local(static_cast<std::time_t>(transcript.mtime_sec()));
}

std::optional<std::string> claude_transcript_listed_title(JsonlReader& transcript) {
  return scan_head(transcript).title;
}

Result<SpawnConfig> ClaudeCodeProvider::launch(const SpawnOptions& o, agents::Argv& argv) const {
  using agents::ValueKind;
  SpawnConfig c;
  c.command = "claude";
  switch (o.mode) {
    case SpawnMode::New: break;
    case SpawnMode::Resume:
      // Without an id it offers its picker (and a word after a bare
      // "--resume" would be read as what to search for, not as a prompt).
      if (o.resume_session_id && !o.resume_session_id->empty()) argv.value(ValueKind::Session, "--resume", *o.resume_session_id);
      else argv.flag("--resume");
      break;
    case SpawnMode::WithPrompt:
      break;
  }
  if (o.model) argv.value(ValueKind::Model, "--model", *o.model);
  // The first message: of a new conversation, or of the resumed one (the
  // rotation's resume prompt after a switch of profile).
  const bool resumes_named = o.mode == SpawnMode::Resume && o.resume_session_id && !o.resume_session_id->empty();
  if (o.initial_prompt && (o.mode == SpawnMode::WithPrompt || resumes_named))
    argv.value(ValueKind::Prompt, *o.initial_prompt);
  c.env = o.env_overrides;
  c.cwd = o.project_path;
  return c;
}

Result<std::optional<stdfs::path>> ClaudeCodeProvider::sessions_dir() const {
  TRY_ASSIGN(auto dir, projects_dir());
  if (!path_present(dir)) return std::optional<stdfs::path>{};
  return std::optional<stdfs::path>(dir);
}

Result<std::optional<stdfs::path>> ClaudeCodeProvider::find_claude_transcript(const std::string& project_path,
                                                                             const std::string& session_id) {
  TRY_ASSIGN(auto projects, projects_dir());
  if (!is_safe_session_id(session_id) || !path_present(projects)) return std::optional<stdfs::path>{};
  std::string file_name = session_id + ".jsonl";
  std::string wanted = claude::encode_claude_project_dir(project_path);
  std::error_code ec;
  std::vector<stdfs::path> dirs;
  stdfs::directory_iterator it(projects, ec), end;
  if (ec) return AppError::io(ec);
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code ec2;
    if (it->is_directory(ec2)) dirs.push_back(it->path());
  }
  for (const auto& d : dirs) {
    auto name = d.filename().string();
    if ((name == wanted || name.find(wanted) != std::string::npos) && path_present(d / file_name))
      return std::optional<stdfs::path>(d / file_name);
  }
  for (const auto& d : dirs)
    if (path_present(d / file_name)) return std::optional<stdfs::path>(d / file_name);
  return std::optional<stdfs::path>{};
}

Result<bool> ClaudeCodeProvider::session_exists(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto f, find_claude_transcript(project, sid));
  return f.has_value();
}

Result<SessionState> ClaudeCodeProvider::session_state(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto f, find_claude_transcript(project, sid));
  return f ? SessionState::Found : SessionState::Missing;
}

Result<std::optional<std::string>> ClaudeCodeProvider::detect_latest_session(const std::string& project) const {
  TRY_ASSIGN(auto projects, projects_dir());
  if (!path_present(projects)) return std::optional<std::string>{};
  auto folder = claude::find_project_dir(projects, project);
  if (!folder) return std::optional<std::string>{};
  std::error_code ec;
  stdfs::directory_iterator it(*folder, ec), end;
  if (ec) return std::optional<std::string>{};
  std::optional<std::string> best;
  std::time_t best_time = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    if (!text::ends_with(name, ".jsonl")) continue;
    auto t = file_modified_time(it->path());
    if (!t) continue;
    if (!best || *t > best_time) {
      best = name.substr(0, name.size() - 6);
      best_time = *t;
    }
  }
  return best;
}

namespace {

// One transcript as every listing shows it (its working directory, first
// prompt and record times as text, as the other agents' rows give them).
// A file that is no conversation (no working directory or no real user
// message) is left out, unless a stand-in project keeps it listed under
// that path.
std::optional<CliSession> listed_transcript(const stdfs::path& file,
                                            const std::optional<std::string>& stand_in = std::nullopt,
                                            bool birth_known = true) {
  auto name = file.filename().string();
  if (name.size() <= 6) return std::nullopt;
  auto opened = JsonlReader::open(file, JsonlReader::Access::Windows);
  if (!opened.ok() || !opened->is_regular()) return std::nullopt;
  auto& reader = *opened;
  if (reader.size() > kHeadProbe) {
    reader.will_need(0, kHeadProbe);
    reader.will_need(reader.size() - kTailProbe, kTailProbe);
  }
  auto head = scan_head(reader);
  if ((!head.cwd || !head.has_user_message) && !stand_in) return std::nullopt;
  CliSession s;
  s.id = name.substr(0, name.size() - 6);
  s.provider_id = "claude-code";
  s.project_path = head.cwd ? *head.cwd : *stand_in;
  s.title = head.title;
  // The records' own times date the conversation; file times only stand in
  // when a transcript carries none (a copy or a touch changes them).
  auto first = local_time_of(head.first_timestamp);
  s.updated_at = claude_transcript_updated_at(reader);
  if (first) {
    s.created_at = *first;
  } else {
    auto birth = birth_known ? file_birth_time(file) : std::nullopt;
    s.created_at = birth ? time_text::local(*birth) : s.updated_at;
  }
  const auto counted =
      claude::cached_transcript_message_count(file, {reader.size(), reader.mtime_sec(), reader.mtime_nsec()})
          .value_or(claude::TranscriptCount{});
  s.message_count = counted.messages;
  s.skipped_lines = counted.skipped_lines;
  s.file_path = text::lossy_utf8(file.string());
  return s;
}

}  // namespace

void fold_claude_clear_chains(std::vector<CliSession>& rows, std::map<std::string, CliSession>* chain_rows) {
  // The rows by the "projects" folder their files lie in (this machine's,
  // or a copy of a host's): the links are read among all of its folders.
  std::map<stdfs::path, std::vector<size_t>> by_projects;
  for (size_t i = 0; i < rows.size(); ++i)
    if (!rows[i].file_path.empty()) by_projects[stdfs::path(rows[i].file_path).parent_path().parent_path()].push_back(i);
  std::vector<char> dropped(rows.size(), 0);
  for (const auto& [projects, members] : by_projects) {
    auto spans = claude::transcript_spans(projects);
    std::map<std::string, stdfs::path> file_of;
    for (const auto& s : spans) file_of.emplace(s.id, projects / s.folder / (s.id + ".jsonl"));
    const auto links = claude::link_transcript_spans(std::move(spans));
    if (links.empty()) continue;
    std::map<std::string, size_t> at;
    for (size_t i : members) at.emplace(rows[i].id, i);
    std::set<std::string> done;
    for (size_t i : members) {
      if (done.count(rows[i].id)) continue;
      const auto chain = claude::chain_through(links, rows[i].id);
      if (chain.size() < 2) continue;
      done.insert(chain.begin(), chain.end());
      // The chain's transcripts as the listing shows them: those of these
      // rows, and those of other folders read as the full listing reads
      // them; one that is no conversation (or is gone) has no part.
      struct Part {
        std::optional<size_t> row;
        std::optional<CliSession> elsewhere;
        const CliSession& shown(const std::vector<CliSession>& r) const { return row ? r[*row] : *elsewhere; }
      };
      std::vector<Part> parts;
      for (const auto& id : chain) {
        if (auto it = at.find(id); it != at.end()) {
          parts.push_back({it->second, std::nullopt});
        } else if (auto f = file_of.find(id); f != file_of.end()) {
          if (auto s = listed_transcript(f->second)) parts.push_back({std::nullopt, std::move(s)});
        }
      }
      if (parts.size() < 2) continue;
      const CliSession& first = parts.front().shown(rows);
      CliSession kept = parts.back().shown(rows);
      if (first.title) kept.title = first.title;
      kept.created_at = first.created_at;
      std::uint64_t messages = 0, skipped = 0;
      for (const auto& part : parts) {
        messages += part.shown(rows).message_count;
        skipped += part.shown(rows).skipped_lines;
      }
      kept.message_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(messages, 0xFFFFFFFFu));
      kept.skipped_lines = static_cast<std::uint32_t>(std::min<std::uint64_t>(skipped, 0xFFFFFFFFu));
      for (const auto& part : parts) {
        if (chain_rows) chain_rows->insert_or_assign(part.shown(rows).id, kept);
        if (part.row) dropped[*part.row] = 1;
      }
      // A copy of one of its transcripts in another folder (the same id) is
      // that transcript: it is no conversation of its own.
      const std::set<std::string> ids(chain.begin(), chain.end());
      for (size_t j : members)
        if (ids.count(rows[j].id)) dropped[j] = 1;
      // The chain is shown here when its newest transcript is one of these rows.
      if (parts.back().row) {
        rows[*parts.back().row] = std::move(kept);
        dropped[*parts.back().row] = 0;
      }
    }
  }
  size_t w = 0;
  for (size_t i = 0; i < rows.size(); ++i)
    if (!dropped[i]) {
      if (w != i) rows[w] = std::move(rows[i]);
      ++w;
    }
  rows.resize(w);
}

Result<std::vector<CliSession>> ClaudeCodeProvider::list_sessions(const std::string& project) const {
  TRY_ASSIGN(auto projects, projects_dir());
  TRY_ASSIGN(auto rows, list_claude_project_in(projects, project, true));
  fold_claude_clear_chains(rows);
  return rows;
}

Result<std::vector<CliSession>> list_claude_project_in(const stdfs::path& projects, const std::string& project,
                                                       bool birth_known) {
  std::vector<CliSession> out;
  if (!path_present(projects)) return out;
  // A project narrows the list to its own folder; only an empty path asks for every project.
  std::optional<stdfs::path> only;
  if (!project.empty()) {
    only = claude::find_project_dir(projects, project);
    if (!only) return out;
  }
  TRY(for_each_jsonl_in_subfolders(projects, [&](const stdfs::path& folder, const stdfs::path& file) {
    if (only && folder != *only) return true;
    // A transcript that is no conversation yet (a session just started) is
    // still the project's; it keeps the path it was asked under.
    const std::string stand_in = project.empty() ? text::lossy_utf8(folder.filename().string()) : project;
    if (auto s = listed_transcript(file, stand_in, birth_known)) out.push_back(std::move(*s));
    return true;
  }));
  sort_newest_first(out);
  return out;
}

Result<std::vector<CliSession>> ClaudeCodeProvider::list_all_sessions() const { return list_all_sessions_with_hints({}); }


Result<std::vector<CliSession>> ClaudeCodeProvider::list_all_sessions_with_hints(const std::vector<std::string>&) const {
  TRY_ASSIGN(auto projects, projects_dir());
  return list_claude_transcripts_in(projects);
}

Result<std::vector<CliSession>> list_claude_transcripts_in(const stdfs::path& projects) {
  std::vector<CliSession> out;
  if (!path_present(projects)) return out;
  std::vector<stdfs::path> files;
  TRY(for_each_jsonl_in_subfolders(projects, [&](const stdfs::path&, const stdfs::path& file) {
    files.push_back(file);
    return true;
  }));
  // Transcripts are read several at a time: a cold listing waits on the disk.
  out = collect_in_file_order<CliSession>(
      files.size(), files.size(),
      [&](size_t i, std::vector<CliSession>& found, std::uint64_t, const std::atomic<bool>&) {
        if (auto s = listed_transcript(files[i])) found.push_back(std::move(*s));
      });
  sort_newest_first(out);
  return out;
}

std::vector<CliMessage> claude_cli_messages(std::vector<claude::SessionMessage> read) {
  std::vector<CliMessage> out;
  out.reserve(read.size());
  for (auto& m : read) {
    CliMessage c;
    c.role = std::move(m.role);
    c.content = std::move(m.content);
    c.timestamp = std::move(m.timestamp);
    if (m.usage) {
      TokenUsage tu;
      tu.input_tokens = (*m.usage)[0];
      tu.output_tokens = (*m.usage)[1];
      tu.cache_creation_tokens = (*m.usage)[2];
      tu.cache_read_tokens = (*m.usage)[3];
      c.token_usage = tu;
    }
    // An image the user attached is shown where the user put it, as the
    // other agents' readers give theirs.
    if (m.parts) {
      std::vector<MessagePart> parts;
      parts.reserve(m.parts->size());
      for (auto& p : *m.parts)
        parts.push_back({std::move(p.kind), std::move(p.text), std::move(p.path), std::move(p.media_type)});
      c.parts = std::move(parts);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The store's one reader of a transcript, as the provider rows give it: the
// listing, the count, the reader and the exports show the same messages.
Result<std::vector<CliMessage>> ClaudeCodeProvider::read_claude_transcript_messages(const stdfs::path& transcript) {
  auto read = claude::read_claude_chain_messages(transcript);
  if (!read.ok()) return AppError::io(read.error().text());
  return claude_cli_messages(std::move(read).value());
}

Result<std::vector<CliMessage>> ClaudeCodeProvider::read_messages(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto f, find_claude_transcript(project, sid));
  if (!f) return std::vector<CliMessage>{};
  if (!chains_) return read_claude_transcript_messages(*f);
  // A transcript /clear began or continued reads as its whole conversation.
  TRY_ASSIGN(auto projects, projects_dir());
  TRY_ASSIGN(auto chain, chains_->chain(projects, project, sid));
  return claude_cli_messages(chains_->read(projects, project, chain));
}

Result<std::uint64_t> ClaudeCodeProvider::count_messages(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto msgs, read_messages(sid, project));
  // The user's and the assistant's messages, as the listing counts them.
  return static_cast<std::uint64_t>(conversation_message_count(msgs));
}

Result<std::optional<std::string>> ClaudeCodeProvider::session_title(const std::string& sid,
                                                                    const std::string& project) const {
  // A conversation /clear continued is titled by its first transcript, as
  // discovery titles it; by its first one still there when that is gone
  // (the archive keeps its messages, not its head), as the listing folds
  // the transcripts it finds.
  std::vector<std::string> chain{sid};
  if (chains_) {
    TRY_ASSIGN(auto projects, projects_dir());
    TRY_ASSIGN(chain, chains_->chain(projects, project, sid));
    if (chain.empty()) chain = {sid};
  }
  std::optional<stdfs::path> f;
  for (const auto& id : chain) {
    TRY_ASSIGN(f, find_claude_transcript(project, id));
    if (f) break;
  }
  if (!f) return std::optional<std::string>{};
  return claude_transcript_title(*f);
}

Result<std::optional<std::string>> claude_transcript_title(const stdfs::path& transcript) {
  TRY_ASSIGN(auto reader, JsonlReader::open(transcript));
  std::string_view line;
  bool caveat = false;
  while (reader.next(line)) {
    if (!text::is_valid_utf8(line)) return AppError::io("stream did not contain valid UTF-8");
    auto j = parse_json_line(line);
    if (!j) continue;
    if (auto* s = str_member(*j, "summary"); s && !s->empty()) return std::optional<std::string>(*s);
    if (auto p = claude::first_user_prompt_text(*j, caveat)) return std::optional<std::string>(*p);
  }
  if (reader.failed()) return AppError::io("读取会话文件失败: " + transcript.string());
  return std::optional<std::string>{};
}

Result<std::string> ClaudeCodeProvider::export_markdown(const std::string& sid, const std::string& project) const {
  TRY_ASSIGN(auto f, find_claude_transcript(project, sid));
  if (!f) return AppError::not_found("未找到会话 JSONL 文件");
  TRY_ASSIGN(auto msgs, read_messages(sid, project));
  if (msgs.empty()) return AppError::not_found("会话中没有消息");
  std::string md = markdown_export_head("Claude Code Session", project, sid, msgs.size());
  append_markdown_icon_turns(md, msgs, "Assistant");
  return md;
}

Result<std::vector<SearchHit>> ClaudeCodeProvider::search_hits(const std::string& query, std::size_t max_results,
                                                         HitForm form) const {
  return search_with(query, max_results, form, nullptr);
}

Status<> ClaudeCodeProvider::emit_search_hits(const std::string& query, std::size_t max_results,
                                          const std::function<bool(SearchHit&)>& emit) const {
  TRY(search_with(query, max_results, HitForm::Json, emit));
  return ok_unit();
}

Result<std::vector<SearchHit>> ClaudeCodeProvider::search_with(const std::string& query, std::size_t max_results, HitForm form,
                                                         const std::function<bool(SearchHit&)>& emit) const {
  TRY_ASSIGN(auto projects, projects_dir());
  return search_claude_projects(projects, query, max_results, form, emit);
}

std::optional<CliSession> ClearChainRows::row_of(const stdfs::path& folder, const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = folders_.find(folder);
  if (it == folders_.end()) it = folders_.emplace(folder, read(folder)).first;
  auto found = it->second.find(id);
  if (found == it->second.end()) return std::nullopt;
  return found->second;
}

std::map<std::string, CliSession> ClearChainRows::read(const stdfs::path& folder) const {
  std::vector<CliSession> rows;
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".jsonl")
      if (auto s = listed_transcript(it->path(), text::lossy_utf8(folder.filename().string())))
        rows.push_back(std::move(*s));
  std::map<std::string, CliSession> out;
  fold_claude_clear_chains(rows, &out);
  return out;
}

Result<std::vector<SearchHit>> search_claude_projects(const stdfs::path& projects, const std::string& query,
                                                      std::size_t max_results, HitForm form,
                                                      const std::function<bool(SearchHit&)>& emit) {
  std::vector<SearchHit> out;
  if (!path_present(projects) || max_results == 0) return out;
  const std::string q = text::fold_case(query);
  auto is_boundary = [](std::string_view s, size_t i) {
    return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
  };
  struct File {
    stdfs::path folder, file;
  };
  std::vector<File> files;
  TRY(for_each_jsonl_in_subfolders(projects, [&](const stdfs::path& folder, const stdfs::path& file) {
    files.push_back({folder, file});
    return true;
  }));
  // By folder and file name, not as the file system lists them: a capped
  // search answers the same hits wherever the same files lie (a host's kept
  // copies of its transcripts are searched here too).
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.file < b.file; });
  // Text blocks are joined by blanks, so a hit always holds the query's
  // longest blank-free piece inside one block: lines are read closely only
  // when their bytes hold that piece outside the keys and values that never
  // become text, or an escape that could hide it.
  const std::string piece = longest_piece_between(q, ' ');
  ScannerPool scanners(piece, piece.empty() ? std::vector<std::string>{} : escape_markers_for(piece), true,
                       claude_metadata_dismissal(piece, ClaudeText::TextBlocks));
  ClearChainRows chains;
  return collect_in_file_order<SearchHit>(
      files.size(), max_results,
      [&](size_t i, std::vector<SearchHit>& hits, std::uint64_t cap, const std::atomic<bool>& stop) {
        // Named references, not a structured binding: a lambda below uses
        // them, and clang before 16 cannot capture a binding.
        const auto& folder = files[i].folder;
        const auto& file = files[i].file;
        // The session is named at the file's first hit, by the listing's
        // own row; a transcript that names no working directory stands
        // under its folder, as the project's listing keeps such a file.
        std::optional<std::optional<CliSession>> row;
        ClaudeRecordView view;
        // The excerpt takes 60 bytes after the match, up to 3 more to end a
        // character, and needs to see one more to know whether text follows.
        view.keep_after_match = 64;
        // A hit's excerpt, its room kept from hit to hit.
        std::string snippet;
        scanners.scan_candidates(file, [&](const CandidateLine& c) {
          if (stop.load(std::memory_order_relaxed)) return true;
          const std::string_view line = c.text;
          // The light reading settles most lines and gives a hit's text and
          // time; the line must still be valid JSON (and UTF-8). Where the
          // scanner's piece is the whole query, what it saw of the line holds
          // for the query.
          auto verdict = judge_claude_line(line, ClaudeText::TextBlocks, q, view,
                                           piece == q ? LineHints{c.first_hit, c.no_needle_escape} : LineHints{});
          if (verdict == LineVerdict::No) return false;
          std::optional<Json> j;
          std::optional<std::string> owned;
          const std::string* body = nullptr;
          size_t p = 0;
          if (verdict == LineVerdict::Yes) {
            // A valid line is valid UTF-8 as well: its strings are checked as it is.
            if (!json_line_valid(line)) return false;
            body = &*view.text;
            p = view.match_at;
          } else {
            if (!text::is_valid_utf8(line)) return false;
            j = parse_json_line(line);
            if (!j) return false;
            auto* tp = str_member(*j, "type");
            if (!tp || (*tp != "human" && *tp != "user" && *tp != "assistant")) return false;
            owned = claude::message_content_text_of(*j);
            if (!owned) return false;
            p = text::fold_case(*owned).find(q);
            if (p == std::string::npos) return false;
            body = &*owned;
          }
          const std::string& t = *body;
          size_t start = p < 60 ? 0 : p - 60;
          size_t end = std::min(p + q.size() + 60, t.size());
          while (start > 0 && !is_boundary(t, start)) --start;
          while (end < t.size() && !is_boundary(t, end)) ++end;
          snippet.clear();
          if (start > 0) snippet = "...";
          for (char c : std::string_view(t).substr(start, end - start)) {
            if (c == '\n') snippet.push_back(' ');
            else if (c != '\r') snippet.push_back(c);
          }
          if (end < t.size()) snippet += "...";
          if (!row) {
            row = listed_transcript(file, text::lossy_utf8(folder.filename().string()));
            // A transcript /clear carried on is found under its conversation.
            if (*row)
              if (auto chain = chains.row_of(folder, (*row)->id)) row = std::move(chain);
          }
          if (!*row) return true;
          std::optional<std::string_view> stamp;
          if (j) {
            if (auto* ts = str_member(*j, "timestamp")) stamp = *ts;
          } else if (view.timestamp) {
            stamp = *view.timestamp;
          }
          const auto when = local_time_of_record(stamp);
          hits.push_back(make_search_hit(
              search_hit_of(**row, snippet, when ? std::optional<std::string_view>(*when) : std::nullopt), form));
          return hits.size() >= cap;
        });
      },
      emit);
}

Result<std::optional<TokenUsage>> ClaudeCodeProvider::token_usage(const std::string& sid,
                                                                  const std::string& project) const {
  auto r = claude::scan_claude_jsonl_usage(project, sid);
  if (!r.ok()) return r.error();
  if (!*r) return std::optional<TokenUsage>{};
  const auto& s = **r;
  TokenUsage t;
  t.input_tokens = s.input_tokens;
  t.output_tokens = s.output_tokens;
  t.cache_creation_tokens = s.cache_creation_tokens;
  t.cache_read_tokens = s.cache_read_tokens;
  t.cost_usd = s.cost_usd;
  return std::optional<TokenUsage>(t);
}

Result<std::optional<stdfs::path>> ClaudeCodeProvider::session_file_path(const std::string& sid,
                                                                         const std::string& project) const {
  TRY_ASSIGN(auto dir, agents::claude_config_dir());
  if (!path_present(dir)) return AppError::other("未找到 " + dir.string() + " 目录，请确认已安装 Claude Code CLI");
  auto projects = dir / "projects";
  std::optional<stdfs::path> none;
  if (!is_safe_session_id(sid) || !path_present(projects)) return none;
  std::error_code ec;
  stdfs::directory_iterator it(projects, ec), end;
  if (ec) return none;
  std::string wanted = claude::encode_claude_project_dir(project);
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    if (name.find(wanted) == std::string::npos && wanted.find(name) == std::string::npos) continue;
    auto candidate = it->path() / (sid + ".jsonl");
    if (path_present(candidate)) return std::optional<stdfs::path>(candidate);
  }
  return none;
}

}  // namespace brinvel::providers
