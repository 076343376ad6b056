#pragma once
// Housekeeping: once an hour, sessions that have been in the trash for more
// than seven days are deleted for good (local workspaces only) and the MCP
// audit log keeps its last 30 days. The statements run on the main database
// connection, one at a time.
#include <cstdint>
#include <chrono>
#include <functional>
#include <string>

#include "base/result.h"
#include "base/runtime.h"

namespace brinvel::platform {

inline constexpr const char* kTrashPurgeSql =
    "DELETE FROM sessions WHERE deleted_at IS NOT NULL AND deleted_at < datetime('now', ?1 || ' day', 'localtime') "
    "AND COALESCE(workspace_id, 'local') NOT LIKE 'remote:%'";
inline constexpr const char* kAuditPurgeSql = "DELETE FROM mcp_audit_log WHERE ts < datetime('now', 'localtime', ?1)";
inline constexpr int kTrashKeepDays = 7;
inline constexpr int kAuditKeepDays = 30;

// Runs one statement with its one text parameter on the main connection
// (taking its lock for that statement only); the number of rows changed.
using StatementRunner = std::function<Result<std::int64_t>(const std::string& sql, const std::string& param)>;

// One pass: the trash purge, then the audit purge; failures are logged.
void housekeeping_pass(const StatementRunner& run);

// Runs `run` on the run time's workers after `first_delay`, then every `period`,
// until the handle is stopped (the program stops its modules' jobs as it leaves).
RepeatedTask start_periodic(Runtime& runtime, std::chrono::milliseconds first_delay, std::chrono::milliseconds period,
                            std::function<void()> run);

}  // namespace brinvel::platform
