/*
 * Takes, lists, restores and deletes snapshots of agent transcripts. A checkpoint has two halves,
 * a copied file under the data directory and a row in `session_checkpoints` that holds its path.
 * Creation writes the file before the row, and deletion removes the file before the row. Restoring
 * reads the row, asks the provider where the transcript lives now, backs that file up and then
 * replaces it with the snapshot. Database locks are held only around the queries, not during the
 * file work.
 */
#include "sessions/checkpoints.h"
#include "agents/agent.h"

#include <chrono>
#include <cstdio>

#include "base/fs.h"
#include "base/text.h"
#include "database/record_row.h"
#include "providers/utils.h"
#include "sessions/util.h"

namespace brinvel::sessions {

namespace {

// Every column of a checkpoint, as its fields name them.
std::string select_checkpoints(const char* tail) {
  // `tail` is pasted into the SQL as it stands, so pass only literals and bind the values through
  // ?1.
  return "SELECT " + db::record_column_list<SessionCheckpoint>() + " FROM session_checkpoints " + tail;
}

// An unknown id gives an empty optional, not an error. The record is returned by value and the
// lock ends with this function, so callers can do slow file work and then lock the connection
// again.
Result<std::optional<SessionCheckpoint>> checkpoint_row(const db::Database& db, const std::string& id) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(auto st, guard->prepare(select_checkpoints("WHERE id = ?1")));
  TRY(st.bind_all(id));
  return db::read_first_record<SessionCheckpoint>(st);
}

}  // namespace

std::string checkpoint_id_from_nanos(std::uint64_t nanos) {
  // The clock reading as a 128-bit number whose high half is 0 until the year 2554.
  std::uint64_t lo = nanos, hi = 0;
  // Folds the top 16 bits into the low 48. For 0x1122334455667788 that is 0x334455667788 ^ 0x1122
  // = 0x3344556666aa, and the id becomes 11223344-5566-46aa-9666-3344556666aa. The fixed 4 and the
  // 0x8000 give it the shape of a version 4 UUID, but it holds no randomness: equal clock readings
  // give equal ids.
  std::uint64_t m = ((hi << 16) | (lo >> 48)) ^ (lo & 0xFFFFFFFFFFFFULL);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-4%03llx-%04llx-%012llx",
                static_cast<unsigned long long>((lo >> 32) & 0xFFFFFFFFULL),
                static_cast<unsigned long long>((lo >> 16) & 0xFFFFULL), static_cast<unsigned long long>(m & 0xFFF),
                static_cast<unsigned long long>(0x8000 | ((m >> 12) & 0x3FFF)), static_cast<unsigned long long>(m));
  return buf;
}

std::string utc_datetime_text(std::int64_t secs) {
  // Times before 1970 are shown as 1970-01-01 00:00:00.
  if (secs < 0) secs = 0;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // Writes into the local `tm`, unlike gmtime, whose shared buffer another thread could overwrite.
  gmtime_r(&t, &tm);
  char buf[32];
  // Fixed width with the largest unit first, so sorting `created_at` as text also sorts by time;
  // list_checkpoints depends on this.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Estimates the number by searching the text of each line instead of parsing JSON. A line needs
// one of the key names and one of the speaker words, and counts once however many it holds: a line
// with both "type":"user" and "role":"user" adds 1. An unreadable file gives 0.
std::int32_t count_checkpoint_messages(const std::filesystem::path& transcript) {
  auto reader = providers::LineReader::open(transcript);
  if (!reader.ok()) return 0;
  std::int32_t n = 0;
  std::string line;
  while (reader->next(line)) {
    bool key = line.find("\"role\"") != std::string::npos || line.find("\"type\"") != std::string::npos;
    bool word = line.find("\"human\"") != std::string::npos || line.find("\"assistant\"") != std::string::npos ||
                line.find("\"user\"") != std::string::npos;
    if (key && word) ++n;
  }
  return n;
}

Result<SessionCheckpoint> create_checkpoint(const db::Database& db, const std::filesystem::path& data_dir,
                                                         const providers::ProviderRegistry& registry,
                                                         const CreateCheckpointInput& in) {
  std::string provider_id = in.provider_id.value_or(std::string(agents::kDefaultAgent.id));
  auto provider = registry.get(provider_id);
  if (!provider) return err("未注册的 provider: " + provider_id);
  // The agent's session id becomes part of the snapshot's file name.
  TRY(check_session_id(in.claude_session_id));
  auto path = provider->session_file_path(in.claude_session_id, in.project_path);
  if (!path.ok()) return err("查找会话 JSONL 失败: " + path.error().text());
  // An empty result means the provider knows of no transcript for this session, which is reported
  // apart from a failed lookup.
  if (!*path)
    return err(provider_id + " 暂不支持 checkpoint：会话 " + in.claude_session_id + " 的 JSONL 文件未找到");
  auto bytes = fs::read_file(**path);
  if (!bytes.ok()) return err("无法读取 JSONL 文件: " + bytes.error().text());
  auto count = count_checkpoint_messages(**path);

  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // A clock set before 1970 would give a negative count, which as an unsigned number would turn
  // into a huge one.
  std::uint64_t nanos = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  // The id and `created_at` come from the same clock reading, so they describe the same moment.
  auto id = checkpoint_id_from_nanos(nanos);

  auto folder = data_dir / "checkpoints" / provider_id;
  std::error_code ec;
  // Folders that already exist are no error here.
  std::filesystem::create_directories(folder, ec);
  if (ec) return err("无法创建 checkpoints 目录: " + AppError::io_message(ec));
  // The full id keeps snapshots taken within the same few seconds apart, and
  // an exclusive create never replaces another checkpoint's snapshot.
  auto snapshot = folder / (in.claude_session_id + "_" + id + ".jsonl");
  // Two outcomes to tell apart: an error means the write failed, while a false value means a file
  // of that name was already there.
  auto written = providers::write_new_private_file(snapshot, *bytes);
  if (!written.ok()) return err("无法保存快照: " + written.error().message());
  if (!*written) return err("无法保存快照: 快照文件已存在 " + snapshot.string());

  SessionCheckpoint c;
  c.id = id;
  c.session_id = in.session_id;
  c.claude_session_id = in.claude_session_id;
  c.project_path = in.project_path;
  c.created_at = utc_datetime_text(static_cast<std::int64_t>(nanos / 1000000000ULL));
  // Without a given name the time is used down to the minute: the first 16 characters of
  // "2025-03-04 05:06:07" are "2025-03-04 05:06".
  c.name = in.name ? *in.name : "检查点 " + c.created_at.substr(0, 16);
  c.description = in.description.value_or("");
  c.message_count = count;
  c.file_size = static_cast<std::int64_t>(bytes->size());
  c.snapshot_path = text::lossy_utf8(snapshot.string());
  c.provider_id = provider_id;
  // Runs once the snapshot is on disk, so a stored row does not point at a file that was never
  // written.
  auto insert = [&]() -> Status<> {
    TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
    TRY(guard->execute("INSERT INTO session_checkpoints (id, session_id, claude_session_id, project_path, name, "
                       "description, message_count, file_size, snapshot_path, created_at, provider_id)\n"
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                       c.id, c.session_id, c.claude_session_id, c.project_path, c.name, c.description,
                       static_cast<std::int64_t>(c.message_count), c.file_size, c.snapshot_path, c.created_at,
                       c.provider_id));
    return ok_unit();
  };
  if (auto s = insert(); !s.ok()) return err("数据库写入失败: " + s.error().text());
  return c;
}

Result<std::vector<SessionCheckpoint>> list_checkpoints(const db::Database& db,
                                                                     const std::string& session_id) {
  auto run = [&]() -> Result<std::vector<SessionCheckpoint>> {
    TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
    TRY_ASSIGN(auto st, guard->prepare(select_checkpoints("WHERE session_id = ?1 ORDER BY created_at DESC")));
    TRY(st.bind_all(session_id));
    return db::read_records<SessionCheckpoint>(st);
  };
  auto r = run();
  if (!r.ok()) return err(r.error().text());
  return std::move(r).value();
}

Status<> restore_checkpoint(const db::Database& db, const providers::ProviderRegistry& registry,
                                       const std::string& checkpoint_id) {
  auto row = checkpoint_row(db, checkpoint_id);
  if (!row.ok()) return err(row.error().text());
  if (!*row) return err(std::string("检查点不存在"));
  const auto& c = **row;
  // Checked before the transcript or its backup is touched, so a lost snapshot changes nothing.
  if (!providers::path_present(c.snapshot_path)) return err(std::string("快照文件不存在，可能已被删除"));
  auto provider = registry.get(c.provider_id);
  if (!provider) return err("未注册的 provider: " + c.provider_id);
  // The path is looked up afresh from the stored ids, because the row keeps the snapshot's path
  // but not the transcript's.
  auto target = provider->session_file_path(c.claude_session_id, c.project_path);
  if (!target.ok()) return err("查找目标 JSONL 失败: " + target.error().text());
  if (!*target)
    return err(c.provider_id + " 暂不支持 checkpoint：目标会话 " + c.claude_session_id + " 的 JSONL 已不存在");
  // Read in full before the backup is made: an unreadable snapshot ends the restore with the
  // transcript and any earlier backup as they were.
  auto snapshot = fs::read_file(c.snapshot_path);
  if (!snapshot.ok()) return err("恢复快照失败: " + snapshot.error().text());
  auto transcript = **target;
  // With no file at the target path there is nothing to back up, and the snapshot is simply
  // written there.
  if (providers::path_present(transcript)) {
    auto backup = transcript;
    // "abc.jsonl" becomes "abc.jsonl.bak". The name is the same each time, so a second restore
    // replaces the backup of the first.
    backup.replace_extension("jsonl.bak");
    // Through the atomic writer: a kill never leaves a truncated backup.
    auto current = fs::read_file(transcript);
    // It holds the user's prompts: the user's alone, as the snapshots are.
    fs::AtomicWriteOptions bopts;
    bopts.backup = false;
    bopts.private_file = true;
    // A failed read is turned into a failed status, so the check below stops the restore in both
    // cases, before the only current copy is overwritten.
    Status<> b = current.ok() ? fs::write_file_atomic(backup, *current, bopts) : Status<>(current.error());
    if (!b.ok()) return err("备份当前文件失败: " + b.error().message());
  }
  // A complete temporary file renamed over the transcript: a failed restore
  // leaves the transcript as it was.
  fs::AtomicWriteOptions opts;
  opts.backup = false;
  if (auto w = fs::write_file_atomic(transcript, *snapshot, opts); !w.ok()) return err("恢复快照失败: " + w.error().text());
  return ok_unit();
}

Status<> delete_checkpoint(const db::Database& db, const std::string& checkpoint_id) {
  // A failed lookup, an unknown id or a missing file only skips this step, so a checkpoint whose
  // snapshot is already gone can still be removed from the list.
  if (auto row = checkpoint_row(db, checkpoint_id); row.ok() && *row && providers::path_present((*row)->snapshot_path)) {
    std::error_code ec;
    // The error code form does not throw, and its result is not looked at: the row is deleted
    // either way.
    std::filesystem::remove((*row)->snapshot_path, ec);
  }
  auto run = [&]() -> Status<> {
    TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
    // Deleting an id that matches no row is no error in SQL, so repeating the command succeeds.
    TRY(guard->execute("DELETE FROM session_checkpoints WHERE id = ?1", checkpoint_id));
    return ok_unit();
  };
  if (auto s = run(); !s.ok()) return err(s.error().text());
  return ok_unit();
}

}  // namespace brinvel::sessions
