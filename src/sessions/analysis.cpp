/*
 * Searches Claude Code transcripts for text and reduces a single transcript to a summary or a list
 * of file changes. A search lists the `.jsonl` files in sorted order, lets a scanner pick
 * candidate lines, judges each cheaply and parses a JSON tree only when that leaves the question
 * open. The public searches share this path and differ in what a hit becomes: a struct, JSON text,
 * or JSON written out as it is found. The summary and the file changes each read one transcript
 * line by line; their session-id forms check the id and locate the transcript first.
 */
#include "sessions/analysis.h"


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "base/casefold.h"
#include "base/json_string.h"
#include "base/text.h"
#include "providers/jsonl_scan.h"
#include "providers/utils.h"
#include "providers/claude_code/provider.h"
#include "sessions/claude_sessions.h"
#include "sessions/discovery.h"
#include "sessions/util.h"

namespace brinvel::sessions {

namespace claude = providers::claude;

namespace {

// UTF-8 bytes after a character's first have the form 10xxxxxx: in E4 B8 AD the last two match, so
// a cut may fall only before E4.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// `message.content` wins over a top-level `content`: when it is present but not an array, the
// answer is null with no second try. The pointer leads into `r` and lasts only as long as it does.
const Json* assistant_blocks(const Json& r) {
  auto m = r.find("message");
  if (m != r.end() && m->is_object()) {
    auto c = m->find("content");
    if (c != m->end()) return c->is_array() ? &*c : nullptr;
  }
  auto c = r.find("content");
  if (c != r.end() && c->is_array()) return &*c;
  return nullptr;
}

// A member that `str_member` does not find becomes empty text, so a comparison with a type or tool
// name simply fails.
std::string text_member(const Json& obj, const char* key) {
  auto* s = str_member(obj, key);
  return s ? *s : std::string();
}

}  // namespace

// `p` and `q` are the match's byte offset and length in `t`. With p = 100, q = 5 and 300 bytes of
// single-byte text, the excerpt is bytes 40 to 165 with dots on both sides; with p = 10 it starts
// at 0 and has no leading dots.
void search_snippet(std::string& out, std::string_view t, size_t p, size_t q) {
  // Unsigned arithmetic: `p - 60` would wrap to a huge offset for a match near the start.
  size_t start = p < 60 ? 0 : p - 60;
  while (start > 0 && start < t.size() && is_continuation(static_cast<unsigned char>(t[start]))) --start;
  size_t end = std::min(t.size(), p + q + 60);
  while (end < t.size() && is_continuation(static_cast<unsigned char>(t[end]))) ++end;
  out.clear();
  if (start > 0) out += "...";
  // A newline becomes a space and a carriage return vanishes, so a CRLF pair leaves one space.
  for (size_t i = start; i < end; ++i) {
    if (t[i] == '\n') out += ' ';
    else if (t[i] != '\r') out += t[i];
  }
  if (end < t.size()) out += "...";
}

namespace {

struct TranscriptFile {
  stdfs::path path;
  std::string project, session;
};

// Every transcript, by folder and then file name: a capped search answers
// the same hits wherever the same files lie (a host's kept copies are
// another folder, whose entries the file system may list in another order).
Result<std::vector<TranscriptFile>> transcripts_under(const stdfs::path& projects_dir) {
  std::vector<TranscriptFile> files;
  // A projects folder that does not exist means no transcripts, not a failure; one that exists but
  // cannot be opened is an error.
  if (!providers::path_present(projects_dir)) return files;
  std::error_code ec;
  stdfs::directory_iterator it(projects_dir, ec), end;
  if (ec) return err(AppError::io_message(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    auto project = it->path().filename().string();
    stdfs::directory_iterator entries(it->path(), e2);
    // One unreadable project folder is passed over, so the others can still be searched.
    if (e2) continue;
    for (; entries != end; entries.increment(e2)) {
      if (e2) break;
      auto name = entries->path().filename().string();
      if (!text::ends_with(name, ".jsonl")) continue;
      // The 6 is the length of ".jsonl": "abc.jsonl" gives session "abc". Only files directly
      // inside a project folder are seen.
      files.push_back({entries->path(), project, name.substr(0, name.size() - 6)});
    }
  }
  std::sort(files.begin(), files.end(), [](const TranscriptFile& a, const TranscriptFile& b) { return a.path < b.path; });
  return files;
}

// The search itself; `make(file, role, snippet, line number)` turns a hit
// into what is collected (the snippet lives in the file's own buffer).
template <class R, class Make>
Result<std::vector<R>> search_files(const stdfs::path& projects_dir, const std::string& query,
                                    std::uint64_t max_results, Make&& make,
                                    const std::function<bool(R&)>& emit = nullptr) {
  TRY_ASSIGN(auto files, transcripts_under(projects_dir));
  // Folded once here; the text is compared in folded form too, so case does not matter.
  const std::string needle = text::fold_case(query);
  // A line is examined when its folded bytes hold the query outside the
  // keys and values that never become text.
  providers::ScannerPool scanners(needle, {}, false,
                                  providers::claude_metadata_dismissal(needle, providers::ClaudeText::Body));
  // A hit in a transcript /clear carried on names its conversation's row,
  // as the listing shows it, not the file it lies in.
  providers::ClearChainRows chains;
  return providers::collect_in_file_order<R>(
      files.size(), max_results,
      [&](size_t i, std::vector<R>& hits, std::uint64_t cap, const std::atomic<bool>& stop) {
        // A copy, because `name_once` may change its session while the shared list must stay as it
        // was.
        TranscriptFile f = files[i];
        bool named = false;
        // Looks up the conversation's row at most once per file, and only after a hit, so files
        // without one cost no lookup. Without a row the file's own name stands.
        auto name_once = [&] {
          if (named) return;
          named = true;
          if (auto row = chains.row_of(f.path.parent_path(), f.session)) f.session = row->id;
        };
        providers::ClaudeRecordView view;
        // The excerpt takes 60 bytes after the match, up to 3 more to end a
        // character, and needs to see one more to know whether text follows.
        view.keep_after_match = 64;
        // One buffer serves all hits of this file, so `make` must copy the snippet: the next hit
        // overwrites it.
        std::string snippet;
        scanners.scan_candidates(f.path, [&](const providers::CandidateLine& c) {
          // Returning true ends this file's scan, false moves on to the next candidate. The flag
          // guards no other data, so a relaxed load is enough.
          if (stop.load(std::memory_order_relaxed)) return true;
          const std::string_view line = c.text;
          if (text::trim(line).empty()) return false;
          // The light reading settles most lines (a hit in metadata, in a
          // tool call, in another kind of record) without a JSON tree, and
          // gives a hit's text; the line must still be valid JSON. Only a
          // hit's line number is counted.
          auto verdict = providers::judge_claude_line(line, providers::ClaudeText::Body, needle, view, {c.first_hit});
          if (verdict == providers::LineVerdict::No) return false;
          std::string_view role;
          if (verdict == providers::LineVerdict::Yes) {
            if (!providers::json_line_valid(line)) return false;
            // A "user" record is reported as "human", as the full parse below does too.
            role = *view.type == "assistant" ? "assistant" : "human";
            search_snippet(snippet, *view.text, view.match_at, needle.size());
            // Must come before `make`, which reads `f.session`.
            name_once();
            hits.push_back(make(f, role, snippet, c.number()));
            return hits.size() >= cap;
          }
          // Reached only when the light reading could settle neither Yes nor No. The body is then
          // extracted and searched itself, since the match in the raw line may lie outside it.
          auto j = providers::parse_json_line(line);
          if (!j || !j->is_object()) return false;
          auto* type = str_member(*j, "type");
          if (!type) return false;
          if (*type == "human" || *type == "user") role = "human";
          else if (*type == "assistant") role = "assistant";
          else return false;
          auto body = claude::claude_message_content(*j);
          if (!body) return false;
          auto p = text::fold_case(*body).find(needle);
          if (p == std::string::npos) return false;
          search_snippet(snippet, *body, p, needle.size());
          name_once();
          hits.push_back(make(f, role, snippet, c.number()));
          return hits.size() >= cap;
        });
      },
      emit);
}

}  // namespace

Result<std::vector<SearchResult>> search_transcripts(const stdfs::path& projects_dir, const std::string& query,
                                                     std::uint64_t max_results) {
  return search_files<SearchResult>(
      projects_dir, query, max_results,
      [](const TranscriptFile& f, std::string_view role, std::string_view snippet, std::uint64_t number) {
        // The views point into buffers the scan reuses, so the result takes its own copies.
        return SearchResult{f.project, f.session, std::string(role), std::string(snippet), number};
      });
}

namespace {

// A hit's JSON text, encoded when it is found, so a long reply is short
// strings and never a list of records and a JSON tree besides.
std::string hit_json(const TranscriptFile& f, std::string_view role, std::string_view snippet, std::uint64_t number) {
  std::string o;
  // An estimate to avoid regrowth: room for keys and punctuation, plus an eighth of the snippet
  // for escapes. More escapes only make the string grow.
  o.reserve(64 + f.project.size() + f.session.size() + snippet.size() + snippet.size() / 8);
  // The keys and their order follow `SearchResult::fields`, so both forms of the search encode
  // alike.
  o += "{\"project\":";
  append_json_string(o, f.project);
  o += ",\"session_id\":";
  append_json_string(o, f.session);
  o += ",\"role\":";
  append_json_string(o, role);
  o += ",\"snippet\":";
  append_json_string(o, snippet);
  o += ",\"line_number\":";
  o += std::to_string(number);
  o += '}';
  return o;
}

}  // namespace

Result<std::string> search_transcripts_json(const stdfs::path& projects_dir, const std::string& query,
                                            std::uint64_t max_results) {
  TRY_ASSIGN(auto hits, search_files<std::string>(projects_dir, query, max_results, hit_json));
  return providers::join_json_array(hits);
}

Status<> write_transcript_search_json(const stdfs::path& projects_dir, const std::string& query,
                                      std::uint64_t max_results, const TextOut& out) {
  // As search_transcripts_json, each hit written once the files before it
  // are searched; nothing before the first, so an early failure is whole.
  BufferedTextOut w(out);
  // Picks the separator and, at the end, tells whether anything was written: two hits give "[",
  // hit, ",", hit, "]", and none gives "[]".
  bool first = true;
  std::function<bool(std::string&)> emit = [&](std::string& hit) {
    // A refused write is answered with false, and `first` stays unchanged.
    if (!w.write(first ? "[" : ",")) return false;
    first = false;
    return w.write(hit);
  };
  TRY(search_files<std::string>(projects_dir, query, max_results, hit_json, emit));
  // The closing bracket goes out only while the receiver still takes text. A receiver that has
  // gone is not a failure: the status is ok either way.
  if (!w.gone() && w.write(first ? "[]" : "]")) w.flush();
  return ok_unit();
}

Result<std::vector<SearchResult>> search_sessions_content(const std::string& query,
                                                          std::optional<std::uint64_t> max_results) {
  TRY_ASSIGN(auto home, require_claude_home());
  return search_transcripts(home / "projects", query, max_results.value_or(kDefaultSearchResults));
}

Result<std::string> search_sessions_content_json(const std::string& query, std::optional<std::uint64_t> max_results) {
  TRY_ASSIGN(auto home, require_claude_home());
  return search_transcripts_json(home / "projects", query, max_results.value_or(kDefaultSearchResults));
}

Status<> write_sessions_content_search_json(const std::string& query, std::optional<std::uint64_t> max_results,
                                            const TextOut& out) {
  // Fails before anything reaches `out`, so the caller can still answer with a plain error.
  TRY_ASSIGN(auto home, require_claude_home());
  return write_transcript_search_json(home / "projects", query, max_results.value_or(kDefaultSearchResults), out);
}

// One pass over the transcript. Lines that are not JSON objects and records of other types are
// skipped without a failure and count nowhere.
Result<SessionSummary> build_session_summary(const stdfs::path& transcript) {
  auto reader = providers::LineReader::open(transcript);
  if (!reader.ok()) return err(reader.error().message());
  SessionSummary s;
  // The sets drop repeated paths and sort them; commands keep their order and their repeats.
  std::set<std::string> modified, created;
  std::vector<std::string> commands;
  bool first_set = false;
  // Only the first counted message can set the start time, while the end time is overwritten by
  // each one, even with nothing. Stamps of none, T1, T2 give no start and T2 as the end.
  auto times = [&](const Json& r) {
    auto* ts = str_member(r, "timestamp");
    if (!first_set) {
      first_set = true;
      if (ts) s.first_message_at = *ts;
    }
    s.last_message_at = ts ? std::optional<std::string>(*ts) : std::nullopt;
  };
  std::string line;
  while (reader->next(line)) {
    auto j = providers::parse_json_line(line);
    if (!j || !j->is_object()) continue;
    auto type = text_member(*j, "type");
    if (type == "human" || type == "user") {
      ++s.human_messages;
      ++s.total_messages;
      times(*j);
      // Topics are the first lines of the earliest human messages. One whose first line is blank
      // takes none of the ten places.
      if (s.key_topics.size() < 10) {
        if (auto body = claude::claude_message_content(*j)) {
          auto nl = body->find('\n');
          auto first = std::string(text::trim(nl == std::string::npos ? std::string_view(*body)
                                                                       : std::string_view(*body).substr(0, nl)));
          if (!first.empty()) {
            // Counted in characters, not bytes: 120 stay whole, while 121 become 117 plus three
            // dots, again 120.
            if (providers::char_count(first) > 120) first = std::string(providers::take_chars(first, 117)) + "...";
            s.key_topics.push_back(std::move(first));
          }
        }
      }
    } else if (type == "assistant") {
      ++s.assistant_messages;
      ++s.total_messages;
      times(*j);
      if (const Json* blocks = assistant_blocks(*j)) {
        for (const auto& b : *blocks) {
          if (text_member(b, "type") != "tool_use") continue;
          // Counted before name and input are looked at, so a call of any tool adds one.
          ++s.tool_use_count;
          auto name = text_member(b, "name");
          auto input = b.find("input");
          if (input == b.end() || !input->is_object()) continue;
          if (name == "Edit" || name == "edit") {
            if (auto* p = str_member(*input, "file_path")) modified.insert(*p);
          } else if (name == "Write" || name == "write") {
            if (auto* p = str_member(*input, "file_path")) created.insert(*p);
          } else if (name == "Bash" || name == "bash") {
            if (auto* c = str_member(*input, "command")) {
              auto cmd = std::string(text::trim(*c));
              // A command over 200 bytes is left out rather than cut, as a part of it would read
              // like a different command.
              if (!cmd.empty() && cmd.size() <= 200) commands.push_back(std::move(cmd));
            }
          }
        }
      }
    }
  }
  // `next` also ends the loop when reading breaks off; without this check a partial summary would
  // pass for a whole one.
  if (reader->failed()) return err(std::string("读取会话文件失败"));
  // A file both written and edited is listed as created only: Write a, Edit a, Edit b gives
  // created [a] and modified [b].
  for (const auto& c : created) modified.erase(c);
  s.files_modified.assign(modified.begin(), modified.end());
  s.files_created.assign(created.begin(), created.end());
  // Keeps the latest 20: of 25 commands the first 5 go. The size test keeps `end() - 20` inside
  // the vector.
  if (commands.size() > 20) commands.erase(commands.begin(), commands.end() - 20);
  s.commands_executed = std::move(commands);
  return s;
}

Result<SessionSummary> generate_session_summary(const db::Database& db, const std::string& project_path,
                                                             const std::string& session_id) {
  // Checked first, so a refused id is never used to look for a file.
  TRY(check_session_id(session_id));
  TRY_ASSIGN(auto home, require_claude_home());
  TRY_ASSIGN(auto file, find_chain_transcript(db, home / "projects", project_path, session_id));
  return build_session_summary(file);
}

// Collects the edits and writes the assistant asked for, grouped by path in order of first
// appearance. Tool results are not consulted.
Result<SessionFileChanges> file_changes_of(const stdfs::path& transcript) {
  auto reader = providers::LineReader::open(transcript);
  if (!reader.ok()) return err(reader.error().message());
  SessionFileChanges out;
  std::string line;
  // Finds the path's group or appends an empty one. The reference holds only until the next append
  // to `out.files`, so callers use it at once.
  auto group = [&](const std::string& path) -> FileChangeGroup& {
    for (auto& g : out.files)
      if (g.file_path == path) return g;
    out.files.push_back({path, {}, {}});
    return out.files.back();
  };
  while (reader->next(line)) {
    auto j = providers::parse_json_line(line);
    if (!j || !j->is_object() || text_member(*j, "type") != "assistant") continue;
    const Json* blocks = assistant_blocks(*j);
    if (!blocks) continue;
    for (const auto& b : *blocks) {
      if (text_member(b, "type") != "tool_use" || !str_member(b, "name")) continue;
      auto input = b.find("input");
      if (input == b.end()) continue;
      auto name = text_member(b, "name");
      auto* path = str_member(*input, "file_path");
      // Without a path there is no group to file the change under, so it is not counted either;
      // the totals match the entries collected.
      if (!path) continue;
      if (name == "Edit" || name == "edit") {
        // A missing string is recorded as empty text, and the edit still counts.
        group(*path).edits.push_back({text_member(*input, "old_string"), text_member(*input, "new_string")});
        ++out.total_edits;
      } else if (name == "Write" || name == "write") {
        group(*path).writes.push_back({text_member(*input, "content")});
        ++out.total_writes;
      }
    }
  }
  // Changes gathered before a read failure are dropped, not returned as if complete.
  if (reader->failed()) return err(std::string("读取会话文件失败"));
  return out;
}

Result<SessionFileChanges> get_session_file_changes(const db::Database& db,
                                                                 const std::string& project_path,
                                                                 const std::string& session_id) {
  // Same order as for the summary: check the id, find the Claude folder, locate the transcript,
  // then read it.
  TRY(check_session_id(session_id));
  TRY_ASSIGN(auto home, require_claude_home());
  TRY_ASSIGN(auto file, find_chain_transcript(db, home / "projects", project_path, session_id));
  return file_changes_of(file);
}

}  // namespace brinvel::sessions
