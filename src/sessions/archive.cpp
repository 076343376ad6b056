#include "sessions/archive.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "agents/agent.h"
#include "base/log.h"
#include "base/text.h"
#include "database/record_row.h"
#include "providers/jsonl_reader.h"
#include "providers/utils.h"
#include "sessions/records.h"
#include "sessions/util.h"

namespace brinvel::sessions {

namespace claude = providers::claude;

namespace {

const std::string kProvider{agents::kClaude.id};

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};


std::optional<Instant> message_time(const SessionMessage& m) {
  if (!m.timestamp) return std::nullopt;
  return parse_rfc3339_instant(text::trim(*m.timestamp));
}

// The .jsonl files of a folder with their stems, in listing order.
std::vector<std::pair<std::string, stdfs::path>> transcripts_of(const stdfs::path& folder, bool& listed) {
  std::vector<std::pair<std::string, stdfs::path>> out;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  listed = !ec;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    if (!text::ends_with(name, ".jsonl")) continue;
    out.emplace_back(name.substr(0, name.size() - 6), it->path());
  }
  return out;
}

std::vector<SessionMessage> read_or_empty(const stdfs::path& p) {
  auto r = claude::read_claude_chain_messages(p);
  if (!r.ok()) return {};
  return std::move(r).value();
}

std::int64_t nanos_of(const Instant& t) { return t.secs * 1'000'000'000 + t.nanos; }
constexpr std::int64_t kSecond = 1'000'000'000;

// Where one transcript lies in time, as the chain linking needs it.
struct Span {
  std::string id;
  std::optional<std::int64_t> begin;  // the earliest time among its first records
  bool cleared = false;               // /clear started it
  std::optional<std::int64_t> end;    // its last dated record
  std::string clear_uuid;             // the /clear record's own id
  // The /clear record is a copy: /branch marks the lines it copies with
  // "forkedFrom", --fork-session stamps its own "promptId" on each (Claude
  // Code writes none on the /clear record itself).
  bool clear_copied = false;
  std::optional<std::int64_t> first_written;  // the time of its first dated line
  // The first session of the process that wrote it, as Claude Code names it
  // ("session_id" beside the transcript's own "sessionId"); empty when its
  // lines name none (a release that wrote no link, or nothing written yet).
  std::string origin;
  // The first session named by its last record that names one, and that
  // record's time: where the process that wrote last into it stood when it
  // left it (by /clear, /resume, /branch or exit).
  std::string tail_origin;
  std::optional<std::int64_t> tail_origin_at;
};

// The "session_id" a line names, read only from lines whose bytes hold it.
std::optional<std::string> origin_named(std::string_view line, const std::optional<Json>& parsed) {
  if (line.find("\"session_id\"") == std::string_view::npos) return std::nullopt;
  std::optional<Json> own;
  const Json* j = parsed ? &*parsed : nullptr;
  if (!j) {
    own = providers::parse_json_line(line);
    if (!own || !own->is_object()) return std::nullopt;
    j = &*own;
  }
  auto* sid = str_member(*j, "session_id");
  if (!sid || sid->empty()) return std::nullopt;
  return *sid;
}

// The head of a transcript: its first five dated records (Claude Code puts
// undated bookkeeping lines before them, more in each release; a bounded
// number of lines is read), their earliest time, whether one of them is the
// /clear command, and the first session of its process its lines name.
void read_head(const stdfs::path& p, Span& span) {
  auto reader = providers::JsonlReader::open(p, providers::JsonlReader::Access::Windows);
  if (!reader.ok()) return;
  std::string_view line;
  int dated = 0;
  for (int i = 0; i < 64 && (dated < 5 || span.origin.empty()) && reader->next(line); ++i) {
    if (dated >= 5) {
      // Past the dated head only the link is looked for.
      if (auto o = origin_named(line, std::nullopt)) span.origin = *o;
      continue;
    }
    auto j = providers::parse_json_line(line);
    if (!j || !j->is_object()) continue;
    if (span.origin.empty())
      if (auto o = origin_named(line, j)) span.origin = *o;
    auto* ts = str_member(*j, "timestamp");
    if (!ts) continue;
    ++dated;
    auto m = j->find("message");
    if (m != j->end() && m->is_object()) {
      auto content = m->find("content");
      if (content != m->end() && content->is_string() &&
          content->get_ref<const std::string&>().find("<command-name>/clear</command-name>") != std::string::npos) {
        span.cleared = true;
        if (auto* uuid = str_member(*j, "uuid")) span.clear_uuid = *uuid;
        span.clear_copied = j->contains("forkedFrom") || j->contains("promptId");
      }
    }
    if (auto t = parse_rfc3339_instant(text::trim(*ts))) {
      if (!span.first_written) span.first_written = nanos_of(*t);
      if (!span.begin || nanos_of(*t) < *span.begin) span.begin = nanos_of(*t);
    }
  }
}

// A transcript whose head holds the /clear command.
bool head_has_clear_command(const stdfs::path& p) {
  Span s;
  read_head(p, s);
  return s.cleared;
}

// The time of the transcript's last dated record; the link its last record
// names stands in when its head named none.
void read_tail(const stdfs::path& p, Span& span) {
  auto opened = providers::JsonlReader::open(p, providers::JsonlReader::Access::Windows);
  if (!opened.ok() || !opened->is_regular()) return;
  auto last = providers::last_dated_record(*opened, claude::has_timestamp_text);
  if (!last) return;
  if (span.origin.empty())
    if (auto* sid = str_member(*last, "session_id"); sid && !sid->empty()) span.origin = *sid;
  if (auto t = parse_rfc3339_instant(text::trim(*str_member(*last, "timestamp")))) span.end = nanos_of(*t);
  // A transcript that names no process by its head or its last record was
  // written by a release that names none: its end is not searched for one.
  if (span.origin.empty()) return;
  auto named = claude::names_its_process(*last) ? last : providers::last_dated_record(*opened, claude::names_its_process);
  if (!named) return;
  span.tail_origin = *str_member(*named, "session_id");
  if (auto t = parse_rfc3339_instant(text::trim(*str_member(*named, "timestamp")))) span.tail_origin_at = nanos_of(*t);
}

std::vector<Span> spans_of(const stdfs::path& folder) {
  bool listed = false;
  std::vector<Span> out;
  for (const auto& [stem, path] : transcripts_of(folder, listed)) {
    Span s;
    s.id = stem;
    read_head(path, s);
    read_tail(path, s);
    out.push_back(std::move(s));
  }
  return out;
}

// Links every transcript /clear started to the one it goes on from. Claude
// Code names, on the lines a process writes, the first session of that
// process, in whichever transcript it writes: the one it began with, the ones
// its /clears began, and one it went on with by /resume or /branch. A /clear
// leaves the transcript the process wrote into last before it: among those
// holding a line of that process (its first transcript and those its /clears
// began count from their start, any other from its last line naming the
// process), the one whose line came last before the /clear. A copy of a
// transcript (a fork, a branch) holds the original's lines at their times:
// the one that ends first is the original, the copy going on with lines of
// its own. However far apart the clears are, and however many other
// terminals write into the folder meanwhile, the link holds. A transcript
// that names no first session (written by a release that wrote none) goes
// on, among the transcripts that name none either and began before it, from
// the one whose last record came last before the /clear (a little after it
// is allowed: the old file's last write and the new file's first may cross),
// within two minutes. A transcript continues one conversation only. A
// session forked from one that /clear started copies its head, the /clear
// record with its id and time included: only the transcript that wrote that
// record was started by it, the one whose record bears no copy's mark, else
// the one whose first line came first.
std::map<std::string, std::string> link_spans(std::vector<Span> spans) {
  std::map<std::string, std::string> out;
  std::map<std::string, const Span*> writer;
  for (const auto& s : spans) {
    if (!s.cleared || s.clear_uuid.empty()) continue;
    auto [it, fresh] = writer.emplace(s.clear_uuid, &s);
    auto rank = [](const Span* x) { return std::pair{x->clear_copied, x->first_written.value_or(0)}; };
    if (!fresh && rank(&s) < rank(it->second)) it->second = &s;
  }
  for (auto& s : spans)
    if (s.cleared && !s.clear_uuid.empty() && writer[s.clear_uuid] != &s) s.cleared = false;
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return a.begin.value_or(0) < b.begin.value_or(0);
  });
  std::set<std::string> taken;
  for (const auto& later : spans) {
    if (!later.cleared || later.origin.empty() || later.origin == later.id) continue;
    const std::int64_t start = later.begin.value_or(0);
    const Span* best = nullptr;
    std::int64_t best_at = 0;
    for (const auto& s : spans) {
      if (&s == &later || taken.count(s.id)) continue;
      std::optional<std::int64_t> at;
      auto before_clear = [&](std::optional<std::int64_t> t) {
        if (t && *t < start && (!at || *t > *at)) at = t;
      };
      if (s.id == later.origin || (s.cleared && s.origin == later.origin)) before_clear(s.begin);
      if (s.tail_origin == later.origin) before_clear(s.tail_origin_at);
      if (!at) continue;
      if (!best || *at > best_at || (*at == best_at && s.end.value_or(0) < best->end.value_or(0))) {
        best = &s;
        best_at = *at;
      }
    }
    // The process's first transcript may be gone from the folder: its id
    // still names it (its archived messages read in its place).
    std::string earlier = best ? best->id : later.origin;
    if (taken.count(earlier)) continue;
    taken.insert(earlier);
    out.emplace(later.id, earlier);
  }
  for (const auto& later : spans) {
    if (!later.cleared || !later.begin || !later.origin.empty()) continue;
    const std::int64_t start = *later.begin;
    const Span* best = nullptr;
    auto rank = [&](const Span& s) {
      // Ends at or before the /clear come first, the latest of them; then
      // the earliest of those just after it.
      const std::int64_t gap = start - *s.end;
      return gap >= 0 ? std::pair<int, std::int64_t>{0, gap} : std::pair<int, std::int64_t>{1, -gap};
    };
    for (const auto& earlier : spans) {
      if (earlier.id == later.id || !earlier.end || !earlier.begin || taken.count(earlier.id) ||
          !earlier.origin.empty())
        continue;
      if (*earlier.begin > start) continue;
      const std::int64_t gap = start - *earlier.end;
      if (gap < -5 * kSecond || gap > 120 * kSecond) continue;
      if (!best || rank(earlier) < rank(*best)) best = &earlier;
    }
    if (!best) continue;
    taken.insert(best->id);
    out.emplace(later.id, best->id);
  }
  return out;
}

// The chain through `id` under the links, oldest first.
std::vector<std::string> chain_through(const std::map<std::string, std::string>& predecessors,
                                       const std::string& id) {
  std::map<std::string, std::string> successors;
  for (const auto& [later, earlier] : predecessors) successors.emplace(earlier, later);
  std::string root = id;
  for (int hop = 0; hop < kChainHopLimit; ++hop) {
    auto it = predecessors.find(root);
    if (it == predecessors.end() || it->second == id) break;
    root = it->second;
  }
  std::vector<std::string> chain{root};
  for (int hop = 0; hop < kChainHopLimit; ++hop) {
    auto it = successors.find(chain.back());
    if (it == successors.end() || std::find(chain.begin(), chain.end(), it->second) != chain.end()) break;
    chain.push_back(it->second);
  }
  return chain;
}

}  // namespace

std::uint64_t siphash13(std::string_view in, std::uint64_t k0, std::uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  size_t full = n & ~static_cast<size_t>(7);
  for (size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(p[i + b]) << (8 * b);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
  for (size_t b = 0; b < (n & 7); ++b) last |= static_cast<std::uint64_t>(p[full + b]) << (8 * b);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string content_hash(std::string_view role, std::string_view content) {
  std::string bytes;
  bytes.reserve(role.size() + content.size() + 2);
  bytes.append(role);
  bytes.push_back('\xFF');
  bytes.append(content);
  bytes.push_back('\xFF');
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(siphash13(bytes)));
  return buf;
}

std::string clear_separator_text(std::size_t position, db::Language language) {
  if (language == db::Language::English) return "── /clear boundary (session " + std::to_string(position) + ") ──";
  return "── /clear 分界线（会话 " + std::to_string(position) + "） ──";
}

void archive_session_messages(const db::Database& db, const std::string& session_id, const std::string& project_path,
                              const std::vector<SessionMessage>& messages) {
  if (messages.empty()) return;
  auto run = [&]() -> Status<> {
    TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
    const db::Connection& c = *guard;
    TRY_ASSIGN(auto tx, db::Transaction::begin(c));
    TRY_ASSIGN(db::Statement st,
               c.prepare("INSERT INTO message_archive (session_id, project_path, provider_id, message_index, role, "
                         "content, timestamp, content_hash)\n"
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
                         "ON CONFLICT(session_id, provider_id, message_index) DO UPDATE SET\n"
                         "project_path = excluded.project_path,\n"
                         "role         = excluded.role,\n"
                         "content      = excluded.content,\n"
                         "timestamp    = excluded.timestamp,\n"
                         "content_hash = excluded.content_hash"));
    for (size_t i = 0; i < messages.size(); ++i) {
      const auto& m = messages[i];
      TRY(st.reset());
      TRY(st.bind_all(session_id, project_path, kProvider, static_cast<std::int64_t>(i), m.role,
                      m.content, m.timestamp, content_hash(m.role, m.content)));
      TRY(st.run());
    }
    TRY(c.execute("DELETE FROM message_archive\nWHERE session_id = ?1 AND provider_id = ?2 AND message_index >= ?3",
                  session_id, kProvider, static_cast<std::int64_t>(messages.size())));
    TRY(tx.commit());
    return ok_unit();
  };
  if (auto s = run(); !s.ok()) log::warn(kClaudeLogTarget, "消息归档失败（不影响正常使用）: " + s.error().text());
}

Result<std::vector<ArchivedMessage>> load_archived_messages(const db::Database& db, const std::string& session_id) {
  TRY_ASSIGN(auto guard, db::lock_read_conn(db.read_conn));
  TRY_ASSIGN(db::Statement st, guard->prepare("SELECT " + db::record_column_list<ArchivedMessage>() +
                                              " FROM message_archive WHERE session_id = ?1 AND provider_id = ?2 "
                                              "ORDER BY message_index ASC"));
  TRY(st.bind_all(session_id, kProvider));
  return db::read_records<ArchivedMessage>(st);
}

std::vector<SessionMessage> archived_as_messages(const std::vector<ArchivedMessage>& rows) {
  std::vector<SessionMessage> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({r.role, r.content, r.timestamp, std::nullopt});
  return out;
}

std::map<std::string, std::string> clear_chain_predecessors(const stdfs::path& project_folder) {
  return link_spans(spans_of(project_folder));
}

std::vector<std::string> clear_chain_of(const stdfs::path& project_folder, const std::string& session_id) {
  return chain_through(clear_chain_predecessors(project_folder), session_id);
}

Result<std::vector<std::string>> resolve_clear_chain(const db::Database& db,
                                                                  const stdfs::path& projects_dir,
                                                                  const std::string& project_path,
                                                                  const std::string& session_id) {
  TRY_ASSIGN(auto own, claude::find_session_jsonl(projects_dir, project_path, session_id));
  std::optional<stdfs::path> folder;
  if (own) folder = own->parent_path();
  else folder = claude::find_project_dir(projects_dir, project_path);
  if (!folder) return std::vector<std::string>{session_id};

  auto spans = spans_of(*folder);
  std::vector<SessionMessage> archived;
  if (!own) {
    // A transcript that is gone takes its place in the chain from the times
    // of its archived messages.
    if (auto rows = load_archived_messages(db, session_id); rows.ok()) archived = archived_as_messages(*rows);
    Span kept;
    kept.id = session_id;
    for (const auto& m : archived)
      if (auto t = message_time(m)) {
        if (!kept.begin) kept.begin = nanos_of(*t);
        kept.end = nanos_of(*t);
      }
    for (size_t i = 0; i < archived.size() && i < 3; ++i)
      if (archived[i].role == "human" && archived[i].content.find("/clear") != std::string::npos) kept.cleared = true;
    if (kept.begin) spans.push_back(std::move(kept));
  }
  auto chain = chain_through(link_spans(std::move(spans)), session_id);

  if (chain.size() == 1 && !own && archived.empty()) {
    // The transcript is gone and never archived: take the newest transcript
    // of the folder that /clear started.
    bool listed = false;
    std::vector<std::pair<std::int64_t, std::string>> marked;
    for (auto& f : transcripts_of(*folder, listed)) {
      if (f.first == session_id || !head_has_clear_command(f.second)) continue;
      if (auto t = mtime_nanos(f.second)) marked.push_back({*t, f.first});
    }
    std::stable_sort(marked.begin(), marked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (!marked.empty()) chain.push_back(marked.front().second);
  }

  // Every transcript read is mirrored into the archive, so that its messages
  // outlive the file.
  for (const auto& id : chain) {
    auto file = claude::find_session_jsonl(projects_dir, project_path, id);
    if (file.ok() && *file) archive_session_messages(db, id, project_path, read_or_empty(**file));
  }

  if (chain.size() > 1 && chain.back() != session_id) {
    auto rebind = [&]() -> Status<> {
      TRY_ASSIGN(auto live, db_list_sessions(db));
      for (const auto& s : live) {
        if (s.claude_session_id && *s.claude_session_id == session_id) {
          TRY(update_session_claude_id(db, s.id, chain.back()));
          break;
        }
      }
      return ok_unit();
    };
    if (auto s = rebind(); !s.ok()) log::warn(kClaudeLogTarget, "更新后继会话 ID 失败: " + s.error().text());
  }
  return chain;
}

ChainMessages gather_chain_messages(const db::Database& db, const std::vector<std::string>& chain,
                                    const stdfs::path& projects_dir, const std::string& project_path,
                                    db::Language language) {
  ChainMessages out;
  std::size_t archive_count = 0;
  std::size_t parts = 0;
  for (size_t i = 0; i < chain.size(); ++i) {
    std::vector<SessionMessage> archived;
    if (auto rows = load_archived_messages(db, chain[i]); rows.ok()) archived = archived_as_messages(*rows);
    std::vector<SessionMessage> from_file;
    if (auto f = claude::find_session_jsonl(projects_dir, project_path, chain[i]); f.ok() && *f)
      from_file = read_or_empty(**f);
    std::vector<SessionMessage>* list = &from_file;
    if (from_file.empty()) {
      list = &archived;
      archive_count += archived.size();
    }
    // The /clear command Claude Code records at the head of the next
    // transcript is no message of the conversation: the separator stands for it.
    std::erase_if(*list, [](const SessionMessage& m) {
      return m.role == "human" && text::starts_with(text::trim(m.content), "<command-name>/clear</command-name>");
    });
    if (list->empty()) continue;
    // The separators number the parts the reader shows, not the transcripts.
    if (++parts > 1)
      out.messages.push_back({"system", clear_separator_text(parts, language), list->front().timestamp, std::nullopt});
    for (auto& m : *list) out.messages.push_back(std::move(m));
  }
  const std::string sessions = std::to_string(chain.size());
  if (language == db::Language::English)
    out.summary = "Merged " + sessions + (chain.size() == 1 ? " session" : " sessions") +
                  (archive_count > 0 ? " (" + std::to_string(archive_count) + " messages from the SQLite archive)"
                                     : std::string(" (original JSONL files)"));
  else if (archive_count > 0)
    out.summary = "合并 " + sessions + " 个会话（含 SQLite 归档 " + std::to_string(archive_count) + " 条）";
  else
    out.summary = "合并 " + sessions + " 个会话（JSONL 原始文件）";
  return out;
}

Result<ChainMessages> collect_chain_messages(const db::Database& db, const std::vector<std::string>& chain,
                                                          const stdfs::path& projects_dir,
                                                          const std::string& project_path,
                                                          db::Language language) {
  auto out = gather_chain_messages(db, chain, projects_dir, project_path, language);
  std::string ids;
  for (size_t i = 0; i < chain.size(); ++i) ids += (i ? ", " : "") + chain[i];
  if (out.messages.empty()) {
    log::error(kClaudeLogTarget,
               "[collect_chain_messages] 所有消息为空！chain=[" + ids + "], project_path=" + project_path);
    return err("会话中没有消息（JSONL 和归档均为空）\n链: [" + ids + "]\n项目: " + project_path);
  }
  return out;
}

Result<stdfs::path> find_chain_transcript(const db::Database& db, const stdfs::path& projects_dir,
                                                       const std::string& project_path, const std::string& session_id) {
  TRY_ASSIGN(auto chain, resolve_clear_chain(db, projects_dir, project_path, session_id));
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto f = claude::find_session_jsonl(projects_dir, project_path, *it);
    if (f.ok() && *f) return **f;
  }
  return err(std::string("未找到会话 JSONL 文件（原始文件可能已被 /clear 删除，且未找到后继会话）"));
}

Result<ArchiveInfo> get_archive_info(const db::Database& db, const std::string& session_id) {
  TRY_ASSIGN(auto guard, db::lock_read_conn(db.read_conn));
  TRY_ASSIGN(auto n, guard->query_int64("SELECT COUNT(*) FROM message_archive WHERE session_id = ?1 AND provider_id = ?2",
                                        session_id, kProvider));
  return ArchiveInfo{static_cast<std::uint32_t>(n), n > 0};
}

}  // namespace brinvel::sessions
