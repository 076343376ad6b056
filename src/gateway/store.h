#pragma once
// The gateway's two tables of sessions.db: the audit log of what phones did
// (and of every refused authentication) and the paired devices, each stored
// with the SHA-256 digest of its token only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "shell/event.h"

namespace brinvel::gateway {

struct RemoteAuditLog {
  std::int64_t id = 0;
  std::string ts;
  std::string ip;
  std::string action;
  std::optional<std::string> target;
  std::string status;
  // Often a refusal's or a failure's words.
  std::optional<FailureText> detail;
  std::optional<std::string> device_id;
  static constexpr auto fields = std::make_tuple(
      field("id", &RemoteAuditLog::id), field("ts", &RemoteAuditLog::ts), field("ip", &RemoteAuditLog::ip),
      field("action", &RemoteAuditLog::action), field("target", &RemoteAuditLog::target),
      field("status", &RemoteAuditLog::status), field("detail", &RemoteAuditLog::detail),
      field("device_id", &RemoteAuditLog::device_id));
};

struct PairedDevice {
  std::string device_id;
  std::string name;
  std::string token_hash;
  std::string paired_at;
  std::optional<std::string> last_seen_at;
  std::string status;
  static constexpr auto fields =
      std::make_tuple(field("device_id", &PairedDevice::device_id), field("name", &PairedDevice::name),
                      field("token_hash", &PairedDevice::token_hash), field("paired_at", &PairedDevice::paired_at),
                      field("last_seen_at", &PairedDevice::last_seen_at), field("status", &PairedDevice::status));
};

// One audit row to write. The target is what the action applied to; the
// detail is words for the person reading the log, a failure's among them.
struct AuditEntry {
  std::string ip;
  std::string action;
  std::optional<std::string> target;
  std::string status;
  std::optional<FailureText> detail;
  std::optional<std::string> device_id;
};

// Sends an event of the gateway's declarations (event_decls.h) to the pages.
using Emit = std::function<void(const shell::SentEvent& sent)>;

// Appends the row and emits "remote:audit-log"; never fails its caller (a
// failure is logged).
void remote_audit_write(const db::Database& db, const Emit& emit, const AuditEntry& entry);
Result<std::vector<RemoteAuditLog>> db_list_remote_audit_log(const db::Database& db, std::int64_t limit);
Result<std::int64_t> clear_remote_audit_log(const db::Database& db);

Status<> insert_paired_device(const db::Database& db, const std::string& device_id, const std::string& name,
                              const std::string& token_hash);
Result<std::vector<PairedDevice>> db_list_paired_devices(const db::Database& db);
// The active device whose token has this digest; its last_seen_at is updated.
Result<std::optional<std::string>> touch_active_device(const db::Database& db, const std::string& token_hash);
Result<std::optional<std::string>> find_active_device(const db::Database& db, const std::string& token_hash);
Result<bool> revoke_paired_device(const db::Database& db, const std::string& device_id);
Result<bool> delete_paired_device(const db::Database& db, const std::string& device_id);
// "名称不能为空且不超过 64 字符" for a name that is blank or longer than 64 bytes.
Result<bool> rename_paired_device(const db::Database& db, const std::string& device_id, const std::string& new_name);

// A device name as stored: trimmed of Unicode white space; none when it is
// empty or longer than 64 bytes.
std::optional<std::string> device_name_of(const std::string& name);

}  // namespace brinvel::gateway
