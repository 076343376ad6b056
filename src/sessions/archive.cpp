#include "sessions/archive.h"

#include <algorithm>
#include <cstdio>
#include <map>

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

// A transcript whose first five lines hold the /clear command.
bool head_has_clear_command(const stdfs::path& p) {
  auto reader = providers::LineReader::open(p);
  if (!reader.ok()) return false;
  std::string line;
  for (int i = 0; i < 5 && reader->next(line); ++i) {
    if (text::trim(line).empty()) continue;
    if (line.find("<command-name>/clear</command-name>") != std::string::npos) return true;
  }
  return false;
}

// Where a transcript that /clear started begins: the earliest time among its
// first five records when one of them holds the /clear command; none for
// any other transcript.
std::optional<Instant> clear_start_of(const stdfs::path& p) {
  auto reader = providers::LineReader::open(p);
  if (!reader.ok()) return std::nullopt;
  bool marked = false;
  std::optional<Instant> earliest;
  std::string line;
  for (int i = 0; i < 5 && reader->next(line); ++i) {
    auto j = providers::parse_json_line(line);
    if (!j || !j->is_object()) continue;
    auto m = j->find("message");
    if (m != j->end() && m->is_object()) {
      auto content = m->find("content");
      if (content != m->end() && content->is_string() &&
          content->get_ref<const std::string&>().find("<command-name>/clear</command-name>") != std::string::npos)
        marked = true;
    }
    if (auto* ts = str_member(*j, "timestamp")) {
      if (auto t = parse_rfc3339_instant(text::trim(*ts))) {
        if (!earliest || whole_seconds_between(*t, *earliest) < 0 ||
            (t->secs == earliest->secs && t->nanos < earliest->nanos))
          earliest = t;
      }
    }
  }
  if (!marked) return std::nullopt;
  return earliest;
}

// Whether a transcript starting at `start` goes on from one whose last
// message was at `end`: /clear starts the new file within seconds.
bool continues_after(const Instant& start, const Instant& end) {
  auto gap = whole_seconds_between(start, end);
  return gap >= -5 && gap <= 120;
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

std::string find_clear_chain_root(const stdfs::path& projects_dir, const std::string& project_path,
                                  const stdfs::path& project_folder, const std::string& session_id) {
  std::string current = session_id;
  for (int hop = 0; hop < kChainHopLimit; ++hop) {
    auto file = claude::find_session_jsonl(projects_dir, project_path, current);
    if (!file.ok() || !*file) break;
    auto messages = read_or_empty(**file);
    bool continues = false;
    for (size_t i = 0; i < messages.size() && i < 3; ++i)
      if (messages[i].role == "human" && messages[i].content.find("/clear") != std::string::npos) continues = true;
    if (!continues) break;
    std::optional<Instant> start;
    for (const auto& m : messages)
      if (m.timestamp) {
        start = message_time(m);
        break;
      }
    if (!start) break;
    bool listed = false;
    auto files = transcripts_of(project_folder, listed);
    if (!listed) break;
    struct Candidate {
      std::string id;
      Instant last;
    };
    std::vector<Candidate> candidates;
    for (const auto& [stem, path] : files) {
      if (stem == current) continue;
      auto r = claude::read_claude_chain_messages(path);
      if (!r.ok()) continue;
      const SessionMessage* last = nullptr;
      for (const auto& m : *r)
        if (m.timestamp) last = &m;
      if (!last) continue;
      auto t = message_time(*last);
      if (!t) continue;
      auto gap = whole_seconds_between(*start, *t);
      if (gap >= -5 && gap <= 120) candidates.push_back({stem, *t});
    }
    if (candidates.empty()) break;
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      return a.last.secs != b.last.secs ? a.last.secs < b.last.secs : a.last.nanos < b.last.nanos;
    });
    current = candidates.back().id;
  }
  return current;
}

std::optional<ChainSuccessor> find_clear_successor(const stdfs::path& project_folder, const std::string& session_id,
                                                   const std::vector<SessionMessage>& messages) {
  std::optional<Instant> end;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->timestamp) {
      end = message_time(*it);
      break;
    }
  if (!end) return std::nullopt;
  bool listed = false;
  auto files = transcripts_of(project_folder, listed);
  if (!listed) return std::nullopt;
  struct Candidate {
    std::string id;
    stdfs::path path;
    std::int64_t mtime;
  };
  std::vector<Candidate> candidates;
  for (auto& [stem, path] : files) {
    if (stem == session_id) continue;
    auto t = mtime_nanos(path);
    if (!t) continue;
    candidates.push_back({stem, path, *t});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime > b.mtime; });
  for (const auto& c : candidates) {
    auto start = clear_start_of(c.path);
    if (!start) continue;
    if (continues_after(*start, *end)) return ChainSuccessor{c.id, c.path};
  }
  return std::nullopt;
}

std::map<std::string, std::string> clear_chain_predecessors(const stdfs::path& project_folder) {
  std::map<std::string, std::string> out;
  bool listed = false;
  auto files = transcripts_of(project_folder, listed);
  struct Marked {
    std::string id;
    Instant start;
    std::int64_t mtime;
  };
  std::vector<Marked> marked;
  for (const auto& [stem, path] : files)
    if (auto start = clear_start_of(path))
      if (auto t = mtime_nanos(path)) marked.push_back({stem, *start, *t});
  if (marked.empty()) return out;
  // As the chain reading picks a successor: the newest file that starts after
  // the /clear within the window after the transcript's last message.
  std::stable_sort(marked.begin(), marked.end(), [](const Marked& a, const Marked& b) { return a.mtime > b.mtime; });
  for (const auto& [stem, path] : files) {
    auto opened = providers::JsonlReader::open(path, providers::JsonlReader::Access::Windows);
    if (!opened.ok() || !opened->is_regular()) continue;
    auto last = providers::last_dated_record(*opened, claude::has_timestamp_text);
    if (!last) continue;
    auto end = parse_rfc3339_instant(text::trim(*str_member(*last, "timestamp")));
    if (!end) continue;
    for (const auto& m : marked) {
      if (m.id == stem || !continues_after(m.start, *end)) continue;
      // A file continues one conversation only: the first one found keeps it.
      out.emplace(m.id, stem);
      break;
    }
  }
  return out;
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

  auto root = find_clear_chain_root(projects_dir, project_path, *folder, session_id);
  TRY_ASSIGN(auto root_file, claude::find_session_jsonl(projects_dir, project_path, root));
  std::vector<std::string> chain{root};
  std::vector<SessionMessage> current;
  if (root_file) {
    current = read_or_empty(*root_file);
    archive_session_messages(db, root, project_path, current);
  } else {
    auto rows = load_archived_messages(db, root);
    if (rows.ok()) current = archived_as_messages(*rows);
    if (current.empty()) {
      // The root's transcript is gone and never archived: take the newest
      // transcript of the folder that /clear started.
      bool listed = false;
      std::vector<std::pair<std::int64_t, std::pair<std::string, stdfs::path>>> marked;
      for (auto& f : transcripts_of(*folder, listed)) {
        if (f.first == root || !head_has_clear_command(f.second)) continue;
        if (auto t = mtime_nanos(f.second)) marked.push_back({*t, f});
      }
      std::stable_sort(marked.begin(), marked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      if (!marked.empty()) {
        const auto& [id, path] = marked.front().second;
        current = read_or_empty(path);
        archive_session_messages(db, id, project_path, current);
        chain.push_back(id);
      }
    }
  }

  for (int hop = 0; hop < kChainHopLimit; ++hop) {
    auto next = find_clear_successor(*folder, chain.back(), current);
    if (!next) break;
    current = read_or_empty(next->path);
    archive_session_messages(db, next->id, project_path, current);
    chain.push_back(next->id);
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
    if (i > 0 && !out.messages.empty())
      out.messages.push_back({"system", clear_separator_text(i + 1, language), list->front().timestamp, std::nullopt});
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
