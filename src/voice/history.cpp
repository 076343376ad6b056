/*
 * Keeps dictations in the voice_history table, trimming it to the configured length after each
 * insert. Entries arrive as JSON, are decoded into a struct and inserted; they leave as JSON built
 * from VoiceHistoryRow, whose field list also names the columns of the SELECT. Each operation
 * takes the connection lock itself, so callers must not hold it. A higher id counts as newer, both
 * for listing and for trimming.
 */
#include "voice/history.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "database/record_row.h"
#include "voice/settings.h"

namespace brinvel::voice {

// The reader remembers a failure while the fields are read, so one check after the last of them is
// enough.
Result<CreateVoiceHistoryInput> decode_history_input(const Json& j) {
  RecordReader r(j);
  CreateVoiceHistoryInput in{r.text("raw_text"), r.text("polished_text"), r.text("source"),
                             r.optional_text("skill_id"), r.flag("polish_enabled")};
  if (r.failure()) return err(*r.failure());
  return in;
}

// An unset value becomes the declaration's default, obtained by resolving an absent setting; 250
// stays 250.
std::int64_t keep_count(std::optional<std::int64_t> setting) {
  const std::int64_t fallback = *db::setting_value_of<std::int64_t>(std::nullopt, kHistoryKeepCount.decl());
  // The declaration's range holds for any value read through it.
  return setting.value_or(fallback);
}

Result<std::optional<std::int64_t>> voice_history_add(const db::Database& db, const CreateVoiceHistoryInput& in,
                                                      std::optional<std::uint32_t> instance) {
  std::optional<std::string> instance_id;
  if (instance) instance_id = std::to_string(*instance);
  auto enabled = read_setting(db, kHistoryEnabled);
  // Only a switch that reads as false stops the addition; one that cannot be read counts as on.
  if (enabled.ok() && !*enabled) return std::optional<std::int64_t>{};
  // One text with visible characters is enough, and both are stored untrimmed.
  if (text::trim(in.raw_text).empty() && text::trim(in.polished_text).empty()) return std::optional<std::int64_t>{};
  std::int64_t id = 0;
  {
    // The scope ends this lock before the one for trimming is taken.
    TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
    TRY(conn->execute(
        "INSERT INTO voice_history (raw_text, polished_text, source, skill_id, polish_enabled, instance_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        in.raw_text, in.polished_text, in.source, in.skill_id, in.polish_enabled, instance_id));
    // Read under the same lock, before another insert on this connection can change it.
    id = conn->last_insert_rowid();
  }
  auto keep = read_setting(db, kHistoryKeepCount);
  std::int64_t count = keep_count(keep.ok() ? *keep : std::nullopt);
  // Trimming is best effort, since the row is already stored. It goes by rank, so gaps do not
  // matter: keeping 3 of ids 5, 7, 8, 9 removes 5.
  if (auto conn = db::lock_conn(db.conn); conn.ok())
    (void)conn.value()->execute(
        "DELETE FROM voice_history WHERE id NOT IN (SELECT id FROM voice_history ORDER BY id DESC LIMIT ?1)", count);
  return std::optional<std::int64_t>(id);
}

namespace {

// One stored dictation as the history list shows it.
struct VoiceHistoryRow {
  std::int64_t id = 0;
  std::string raw_text;
  std::string polished_text;
  std::string source;
  std::optional<std::string> skill_id;
  bool polish_enabled = false;
  std::optional<std::string> instance_id;
  std::string created_at;
  static constexpr auto fields = std::make_tuple(
      field("id", &VoiceHistoryRow::id), field("raw_text", &VoiceHistoryRow::raw_text),
      field("polished_text", &VoiceHistoryRow::polished_text), field("source", &VoiceHistoryRow::source),
      field("skill_id", &VoiceHistoryRow::skill_id), field("polish_enabled", &VoiceHistoryRow::polish_enabled),
      field("instance_id", &VoiceHistoryRow::instance_id), field("created_at", &VoiceHistoryRow::created_at));
};

}  // namespace

Result<Json> voice_history_list(const db::Database& db, std::optional<std::int64_t> limit) {
  // Out of range means the default, not the nearest bound: 1000 stays, while 0 and 1001 become
  // 200.
  std::int64_t n = limit && *limit >= 1 && *limit <= 1000 ? *limit : 200;
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  TRY_ASSIGN(auto st, conn->prepare("SELECT " + db::record_column_list<VoiceHistoryRow>() +
                                    " FROM voice_history ORDER BY id DESC LIMIT ?1"));
  TRY(st.bind(1, n));
  TRY_ASSIGN(auto rows, db::read_records<VoiceHistoryRow>(st));
  Json out = Json::array();
  for (const auto& row : rows) out.push_back(Json(row));
  return out;
}

Result<bool> voice_history_delete(const db::Database& db, std::int64_t id) {
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  TRY_ASSIGN(auto n, conn->execute("DELETE FROM voice_history WHERE id = ?1", id));
  // An unknown id is no error, just false.
  return n > 0;
}

Result<std::int64_t> voice_history_clear(const db::Database& db) {
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  return conn->execute("DELETE FROM voice_history");
}

}  // namespace brinvel::voice
