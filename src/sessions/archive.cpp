/*
 * Keeps copies of conversation messages in `message_archive` and joins a conversation that /clear
 * split over several transcripts. resolve_clear_chain works out the session ids, oldest first,
 * archives the transcripts it can read and re-points the stored session. gather_chain_messages
 * turns such a list of ids into one message list, with the archive standing in for a transcript
 * that yields nothing. Reads of the archive go through `read_conn` and writes to it through
 * `conn`, each function taking its own lock.
 */
#include "sessions/archive.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "agents/agent.h"
#include "base/log.h"
#include "base/text.h"
#include "database/record_row.h"
#include "providers/claude_code/clear_chains.h"
#include "providers/jsonl_reader.h"
#include "providers/utils.h"
#include "sessions/records.h"
#include "sessions/util.h"

namespace brinvel::sessions {

namespace claude = providers::claude;

namespace {

// Written with every archive row and matched by every query here, so changing it would hide the
// rows already stored.
const std::string kProvider{agents::kClaude.id};

// `b` must lie between 1 and 63: with 0 the right shift would be by 64 bits, which is undefined
// for a 64-bit value.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The four words of SipHash state. The additions rely on unsigned wrap-around, and both the
// rotation counts and the order of the steps are part of the result: a change to either gives
// other hashes than those already stored in `content_hash`.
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


// A missing timestamp gives nullopt, so that callers can pass over the message when they look for
// the times of a session.
std::optional<Instant> message_time(const SessionMessage& m) {
  if (!m.timestamp) return std::nullopt;
  return parse_rfc3339_instant(text::trim(*m.timestamp));
}

// The .jsonl files of a folder with their stems, in listing order.
std::vector<std::pair<std::string, stdfs::path>> transcripts_of(const stdfs::path& folder, bool& listed) {
  std::vector<std::pair<std::string, stdfs::path>> out;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  // Reports only whether the folder could be opened. An error later in the walk ends the loop, and
  // the entries found until then are returned.
  listed = !ec;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    if (!text::ends_with(name, ".jsonl")) continue;
    // Six is the length of ".jsonl": "abc.jsonl" has 9 characters, so the stem is the first 3,
    // "abc".
    out.emplace_back(name.substr(0, name.size() - 6), it->path());
  }
  return out;
}

// A transcript that cannot be read looks the same as one without messages. Callers build on this:
// gather_chain_messages turns to the archive, and archive_session_messages leaves the stored rows
// alone.
std::vector<SessionMessage> read_or_empty(const stdfs::path& p) {
  auto r = claude::read_claude_chain_messages(p);
  if (!r.ok()) return {};
  return std::move(r).value();
}

// One number makes times easy to compare: 2 s and 5 ns become 2000000005. A signed 64-bit count of
// nanoseconds spans about 292 years either side of zero.
std::int64_t nanos_of(const Instant& t) { return t.secs * 1'000'000'000 + t.nanos; }

}  // namespace

std::uint64_t siphash13(std::string_view in, std::uint64_t k0, std::uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  // Length rounded down to a multiple of 8: 13 bytes give 8 here, one whole word, and leave 5 for
  // the final word.
  size_t full = n & ~static_cast<size_t>(7);
  for (size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    // Assembled byte by byte, lowest first, so the hash is the same on every host byte order and
    // the input needs no alignment.
    for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(p[i + b]) << (8 * b);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The top byte holds the length modulo 256. At most 7 left-over bytes follow, filling bits 0 to
  // 55, so they never reach it. Inputs that are a multiple of 8 long still get this word.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
  for (size_t b = 0; b < (n & 7); ++b) last |= static_cast<std::uint64_t>(p[full + b]) << (8 * b);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  // Marks the end of the input; the three rounds after it are the "3" of SipHash-1-3, against one
  // round for each word above.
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
  // The byte 0xFF does not occur in valid UTF-8, so it marks where the role ends: "ab" with "c"
  // and "a" with "bc" hash differently.
  bytes.push_back('\xFF');
  bytes.append(content);
  bytes.push_back('\xFF');
  // Sixteen hex digits and the closing NUL; the format pads with zeros, so the text has the same
  // length for every hash.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(siphash13(bytes)));
  return buf;
}

// `position` is the number of the part that follows the line. gather_chain_messages puts none
// before the first part, so its first separator says 2.
std::string clear_separator_text(std::size_t position, db::Language language) {
  if (language == db::Language::English) return "── /clear boundary (session " + std::to_string(position) + ") ──";
  return "── /clear 分界线（会话 " + std::to_string(position) + "） ──";
}

void archive_session_messages(const db::Database& db, const std::string& session_id, const std::string& project_path,
                              const std::vector<SessionMessage>& messages) {
  // Needed for more than speed: with no messages the DELETE below would run with `message_index >=
  // 0` and wipe the session's whole archive, just when its transcript could not be read.
  if (messages.empty()) return;
  // TRY leaves the enclosing function on failure. Inside the lambda that ends the work here, and
  // the caller of the archive goes on after a log line.
  auto run = [&]() -> Status<> {
    TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
    const db::Connection& c = *guard;
    // The upserts and the removal of surplus rows belong to one transaction, so readers do not
    // meet a half-replaced conversation.
    TRY_ASSIGN(auto tx, db::Transaction::begin(c));
    // The conflict target needs a unique index over session, provider and index. Archiving a grown
    // transcript again then rewrites its known positions in place and adds the new ones.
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
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      TRY(st.reset());
      TRY(st.bind_all(session_id, project_path, kProvider, static_cast<std::int64_t>(i), m.role,
                      m.content, m.timestamp, content_hash(m.role, m.content)));
      TRY(st.run());
    }
    // Drops what is left of a longer earlier copy: with 5 rows stored and 3 messages now, the loop
    // rewrites 0 to 2 and this removes 3 and 4.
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

// Keeps the order of the rows, which is the order of the conversation; the index and the hash are
// not carried over.
std::vector<SessionMessage> archived_as_messages(const std::vector<ArchivedMessage>& rows) {
  std::vector<SessionMessage> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({r.role, r.content, r.timestamp, std::nullopt});
  return out;
}

Result<std::vector<std::string>> resolve_clear_chain(const db::Database& db,
                                                                  const stdfs::path& projects_dir,
                                                                  const std::string& project_path,
                                                                  const std::string& session_id) {
  // An empty `own` means the transcript is gone, which the code below handles; a failed lookup
  // ends the function with its error.
  TRY_ASSIGN(auto own, claude::find_session_jsonl(projects_dir, project_path, session_id));
  std::optional<stdfs::path> folder;
  if (own) folder = own->parent_path();
  else folder = claude::find_project_dir(projects_dir, project_path);
  // Without a project folder there is nothing to link, so the session stands as a chain of its
  // own.
  if (!folder) return std::vector<std::string>{session_id};

  // The chain is linked across every project folder: a process resumed in
  // another folder goes on writing there.
  auto spans = claude::transcript_spans(projects_dir);
  std::vector<SessionMessage> archived;
  if (!own) {
    // A transcript that is gone takes its place in the chain from the times
    // of its archived messages.
    if (auto rows = load_archived_messages(db, session_id); rows.ok()) archived = archived_as_messages(*rows);
    claude::TranscriptSpan kept;
    kept.id = session_id;
    kept.folder = folder->filename().string();
    for (const auto& m : archived)
      if (auto t = message_time(m)) {
        // The first message with a readable time sets the beginning, and each later one moves the
        // end. Messages without one are skipped.
        if (!kept.begin) kept.begin = nanos_of(*t);
        kept.end = nanos_of(*t);
      }
    // A /clear among the first three messages marks this session as one that /clear started.
    // Further down the text could be ordinary talk about the command.
    for (size_t i = 0; i < archived.size() && i < 3; ++i)
      if (archived[i].role == "human" && archived[i].content.find("/clear") != std::string::npos) kept.cleared = true;
    // Without any time the session cannot be placed among the others, so no span is added for it.
    if (kept.begin) spans.push_back(std::move(kept));
  }
  auto chain = claude::chain_through(claude::link_transcript_spans(std::move(spans)), session_id);

  if (chain.size() == 1 && !own && archived.empty()) {
    // The transcript is gone and never archived: take the newest transcript
    // of the folder that /clear started.
    bool listed = false;
    std::vector<std::pair<std::int64_t, std::string>> marked;
    for (auto& f : transcripts_of(*folder, listed)) {
      // The session itself is left out, and so is any transcript that does not open with /clear,
      // since that may be an unrelated conversation.
      if (f.first == session_id || !claude::head_has_clear_command(f.second)) continue;
      if (auto t = mtime_nanos(f.second)) marked.push_back({*t, f.first});
    }
    // Newest first; the stable sort keeps files with equal times in listing order.
    std::stable_sort(marked.begin(), marked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    // The chain is now the lost session followed by its presumed successor, so `chain.back()` is
    // the newest id, as the re-pointing below expects.
    if (!marked.empty()) chain.push_back(marked.front().second);
  }

  // Every transcript read is mirrored into the archive, so that its messages
  // outlive the file.
  for (const auto& id : chain) {
    // A session whose file is missing is passed over and keeps whatever the archive already holds
    // for it.
    auto file = claude::find_session_jsonl(projects_dir, project_path, id);
    if (file.ok() && *file) archive_session_messages(db, id, project_path, read_or_empty(**file));
  }

  // Nothing to re-point when the requested session is already the newest of its chain.
  if (chain.size() > 1 && chain.back() != session_id) {
    auto rebind = [&]() -> Status<> {
      TRY_ASSIGN(auto live, db_list_sessions(db));
      for (const auto& s : live) {
        // Only the first stored session with this id is updated. A failure is logged, and the
        // chain is returned all the same.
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
    // Points at whichever list is used, so the filtering and moving below are written once. The
    // transcript wins as soon as it holds one message.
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
    // A part with nothing to show gets no separator and does not raise the count: if the second of
    // three sessions is empty, the third is announced as 2.
    if (list->empty()) continue;
    // The separators number the parts the reader shows, not the transcripts.
    if (++parts > 1)
      out.messages.push_back({"system", clear_separator_text(parts, language), list->front().timestamp, std::nullopt});
    for (auto& m : *list) out.messages.push_back(std::move(m));
  }
  // Counts the ids in the chain, also those that gave no messages, so it can be higher than the
  // last separator's number.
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
  // The ids and the project path go into both the log and the error, because an empty result can
  // come from any link of the chain.
  if (out.messages.empty()) {
    log::error(kClaudeLogTarget,
               "[collect_chain_messages] 所有消息为空！chain=[" + ids + "], project_path=" + project_path);
    return err("会话中没有消息（JSONL 和归档均为空）\n链: [" + ids + "]\n项目: " + project_path);
  }
  return out;
}

Result<stdfs::path> find_chain_transcript(const db::Database& db, const stdfs::path& projects_dir,
                                                       const std::string& project_path, const std::string& session_id) {
  // More than a lookup: resolving the chain also archives its transcripts and may re-point the
  // stored session.
  TRY_ASSIGN(auto chain, resolve_clear_chain(db, projects_dir, project_path, session_id));
  // Walks from the newest id back, passing over sessions whose file is gone or whose lookup fails.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto f = claude::find_session_jsonl(projects_dir, project_path, *it);
    if (f.ok() && *f) return **f;
  }
  return err(std::string("未找到会话 JSONL 文件（原始文件可能已被 /clear 删除，且未找到后继会话）"));
}

// Counts in the database without loading the messages; a session that was never archived gives 0
// and false, not an error.
Result<ArchiveInfo> get_archive_info(const db::Database& db, const std::string& session_id) {
  TRY_ASSIGN(auto guard, db::lock_read_conn(db.read_conn));
  TRY_ASSIGN(auto n, guard->query_int64("SELECT COUNT(*) FROM message_archive WHERE session_id = ?1 AND provider_id = ?2",
                                        session_id, kProvider));
  return ArchiveInfo{static_cast<std::uint32_t>(n), n > 0};
}

}  // namespace brinvel::sessions
