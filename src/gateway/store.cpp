/*
 * Reads and writes the audit log and the paired devices in SQLite. Each database function obtains
 * the connection through db::lock_conn and hands errors to its caller, except remote_audit_write,
 * which logs them. A device row starts as 'active', is looked up by its token's hash while in that
 * state, and must become 'revoked' before it can be deleted.
 */
#include "gateway/store.h"

#include "gateway/event_decls.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "database/record_row.h"

namespace brinvel::gateway {

namespace {

constexpr const char* kAuditTarget = "remote";

}  // namespace

void remote_audit_write(const db::Database& db, const Emit& emit, const AuditEntry& e) {
  std::int64_t id = 0;
  // The lambda gathers the failures of its steps into one status, and its conn goes out of scope
  // before the event is emitted.
  auto written = [&]() -> Status<> {
    TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
    TRY(conn->execute(
        "INSERT INTO remote_audit_log (ip, action, target, status, detail, device_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        e.ip, e.action, e.target, e.status, e.detail, e.device_id));
    // Read while conn is still held, before another insert on the connection could change it.
    id = conn->last_insert_rowid();
    return ok_unit();
  }();
  if (!written.ok()) {
    log::warn(kAuditTarget, "[remote-audit] 写审计日志失败 (action=" + e.action + "): " + written.error().text());
    return;
  }
  if (!emit) return;
  // The INSERT names no ts column, so the event's time is taken here and not read back from the
  // row.
  emit({kAuditLog, {id, time_text::local_now(), e.ip, e.action, e.target, e.status, e.detail, e.device_id}});
}

Result<std::vector<RemoteAuditLog>> db_list_remote_audit_log(const db::Database& db, std::int64_t limit) {
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  // The columns come from RemoteAuditLog's own field list, which read_records uses to fill it.
  // Newest rows come first; SQLite treats a negative limit as no limit.
  TRY_ASSIGN(auto st, conn->prepare("SELECT " + db::record_column_list<RemoteAuditLog>() +
                                    " FROM remote_audit_log ORDER BY id DESC LIMIT ?1"));
  TRY(st.bind(1, limit));
  return db::read_records<RemoteAuditLog>(st);
}

Result<std::int64_t> clear_remote_audit_log(const db::Database& db) {
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  return conn->execute("DELETE FROM remote_audit_log");
}

Status<> insert_paired_device(const db::Database& db, const std::string& device_id, const std::string& name,
                              const std::string& token_hash) {
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  TRY(conn->execute("INSERT INTO paired_devices (device_id, name, token_hash, status) VALUES (?1, ?2, ?3, 'active')",
                    device_id, name, token_hash));
  return ok_unit();
}

Result<std::vector<PairedDevice>> db_list_paired_devices(const db::Database& db) {
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  TRY_ASSIGN(auto st, conn->prepare("SELECT " + db::record_column_list<PairedDevice>() +
                                    " FROM paired_devices ORDER BY paired_at DESC"));
  return db::read_records<PairedDevice>(st);
}

// Looks up without touching last_seen_at, unlike touch_active_device.
Result<std::optional<std::string>> find_active_device(const db::Database& db, const std::string& token_hash) {
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  return conn->query_text("SELECT device_id FROM paired_devices WHERE token_hash = ?1 AND status = 'active'",
                          token_hash);
}

Result<std::optional<std::string>> touch_active_device(const db::Database& db, const std::string& token_hash) {
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  TRY_ASSIGN(auto id, conn->query_text(
                          "SELECT device_id FROM paired_devices WHERE token_hash = ?1 AND status = 'active'", token_hash));
  // The result of the update is ignored on purpose: a device that was found stays accepted even if
  // its last-seen time cannot be written.
  if (id)
    (void)conn->execute("UPDATE paired_devices SET last_seen_at = datetime('now', 'localtime') WHERE device_id = ?1",
                        *id);
  return id;
}

// False means that no active device had this id, so revoking twice gives true and then false. The
// row stays and is still listed.
Result<bool> revoke_paired_device(const db::Database& db, const std::string& device_id) {
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  TRY_ASSIGN(auto n, conn->execute(
                         "UPDATE paired_devices SET status = 'revoked' WHERE device_id = ?1 AND status = 'active'",
                         device_id));
  return n > 0;
}

// An active device is left alone and gives false; it has to be revoked first.
Result<bool> delete_paired_device(const db::Database& db, const std::string& device_id) {
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  TRY_ASSIGN(auto n, conn->execute("DELETE FROM paired_devices WHERE device_id = ?1 AND status = 'revoked'", device_id));
  return n > 0;
}

std::optional<std::string> device_name_of(const std::string& name) {
  auto trimmed = text::trim(name);
  // The limit is in bytes after trimming: 21 Chinese characters of three bytes each (63) fit, 22
  // (66) do not.
  if (trimmed.empty() || trimmed.size() > 64) return std::nullopt;
  return std::string(trimmed);
}

// The name is checked before the connection is taken. Devices of either status can be renamed;
// false means the id is unknown.
Result<bool> rename_paired_device(const db::Database& db, const std::string& device_id, const std::string& new_name) {
  auto name = device_name_of(new_name);
  if (!name) return AppError("名称不能为空且不超过 64 字符");
  TRY_ASSIGN(auto conn, db::lock_conn(db.conn));
  TRY_ASSIGN(auto n, conn->execute("UPDATE paired_devices SET name = ?2 WHERE device_id = ?1", device_id, *name));
  return n > 0;
}

}  // namespace brinvel::gateway
