#include "voice/history.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "voice/settings.h"

namespace brinvel::voice {

Result<CreateVoiceHistoryInput> decode_history_input(const Json& j) {
  RecordReader r(j);
  CreateVoiceHistoryInput in{r.text("raw_text"), r.text("polished_text"), r.text("source"),
                             r.optional_text("skill_id"), r.flag("polish_enabled")};
  if (r.failure()) return err(*r.failure());
  return in;
}

std::int64_t keep_count(const std::optional<std::string>& setting) {
  if (!setting || setting->empty() || setting->size() > 4 ||
      !std::all_of(setting->begin(), setting->end(), [](unsigned char c) { return std::isdigit(c); }))
    return 100;
  std::int64_t n = std::stoll(*setting);
  return n >= 1 && n <= 5000 ? n : 100;
}

Result<std::optional<std::int64_t>> voice_history_add(const db::Database& db, const CreateVoiceHistoryInput& in,
                                                      std::optional<std::uint32_t> instance) {
  std::optional<std::string> instance_id;
  if (instance) instance_id = std::to_string(*instance);
  auto enabled = read_setting(db, "voiceHistory.enabled");
  if (enabled.ok() && enabled.value() && *enabled.value() == "false") return std::optional<std::int64_t>{};
  if (text::trim(in.raw_text).empty() && text::trim(in.polished_text).empty()) return std::optional<std::int64_t>{};
  std::int64_t id = 0;
  {
    TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
    TRY(conn->execute(
        "INSERT INTO voice_history (raw_text, polished_text, source, skill_id, polish_enabled, instance_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        in.raw_text, in.polished_text, in.source, in.skill_id, in.polish_enabled, instance_id));
    id = conn->last_insert_rowid();
  }
  auto keep = read_setting(db, "voiceHistory.keepCount");
  std::int64_t count = keep_count(keep.ok() ? keep.value() : std::nullopt);
  if (auto conn = db::lock_conn(db.conn); conn.ok())
    (void)conn.value()->execute(
        "DELETE FROM voice_history WHERE id NOT IN (SELECT id FROM voice_history ORDER BY id DESC LIMIT ?1)", count);
  return std::optional<std::int64_t>(id);
}

Result<Json> voice_history_list(const db::Database& db, std::optional<std::int64_t> limit) {
  std::int64_t n = limit && *limit >= 1 && *limit <= 1000 ? *limit : 200;
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  TRY_ASSIGN(auto st, conn->prepare("SELECT id, raw_text, polished_text, source, skill_id, polish_enabled, "
                                    "instance_id, created_at FROM voice_history ORDER BY id DESC LIMIT ?1"));
  TRY(st.bind(1, n));
  Json out = Json::array();
  while (true) {
    TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    Json e = Json::object();
    TRY_ASSIGN(auto id, st.int64(0));
    TRY_ASSIGN(auto raw, st.text(1));
    TRY_ASSIGN(auto polished, st.text(2));
    TRY_ASSIGN(auto source, st.text(3));
    TRY_ASSIGN(auto skill, st.opt_text(4));
    TRY_ASSIGN(auto polish, st.int64(5));
    TRY_ASSIGN(auto instance, st.opt_text(6));
    TRY_ASSIGN(auto created, st.text(7));
    e["id"] = id;
    e["raw_text"] = raw;
    e["polished_text"] = polished;
    e["source"] = source;
    e["skill_id"] = skill ? Json(*skill) : Json(nullptr);
    e["polish_enabled"] = polish != 0;
    e["instance_id"] = instance ? Json(*instance) : Json(nullptr);
    e["created_at"] = created;
    out.push_back(std::move(e));
  }
  return out;
}

Result<bool> voice_history_delete(const db::Database& db, std::int64_t id) {
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  TRY_ASSIGN(auto n, conn->execute("DELETE FROM voice_history WHERE id = ?1", id));
  return n > 0;
}

Result<std::int64_t> voice_history_clear(const db::Database& db) {
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  return conn->execute("DELETE FROM voice_history");
}

}  // namespace brinvel::voice
