#pragma once
// The tool run every call goes through, from /mcp-rpc and from the in-process
// backend of /mcp alike: the browser tab guard, the executor, and one row of
// the audit table `mcp_audit_log` per call. Also the audit log's read side:
// the recent callers of the self-check and the rows of the MCP page.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "database/database.h"
#include "mcp_host/executor.h"

namespace brinvel::mcp_host {

// One tool call as the host receives it.
struct RpcCall {
  std::string tool;
  Json args;
  std::string source = "unknown";
  std::optional<std::string> caller_session_id;
};

// `ctx` carries the caller's scope; its caller session is set from the call.
// The audit row is written behind the call (see flush_audit_rows).
ToolResult run_tool_with_audit(const ToolRegistry& registry, ToolContext ctx, const RpcCall& call);

// The arguments as stored: cookie and storage values and anything named
// like a credential replaced, compact JSON cut to 4096 characters.
std::string audit_params_text(const std::string& tool, const Json& args);
void write_audit_row(const db::Database& db, const std::string& source, const std::string& tool, const Json& args,
                     const std::string& verdict, const std::optional<FailureText>& error, std::uint64_t duration_ms);

// Waits until every audit row of the calls made so far is written. The
// readers below flush first.
void flush_audit_rows();

struct RecentSource {
  std::string source;
  std::string lastTs;
  std::int64_t count24h = 0;
  static constexpr auto fields = std::make_tuple(field("source", &RecentSource::source),
                                                 field("lastTs", &RecentSource::lastTs).column("last_ts"),
                                                 field("count24h", &RecentSource::count24h).column("count_24h"));
};
// The eight most recent callers other than the self-check; empty on failure.
std::vector<RecentSource> query_recent_sources(const db::Database& db);

struct AuditRow {
  std::int64_t id = 0;
  std::string ts, source, tool, params, result;
  std::optional<std::string> verdict;
  std::optional<FailureText> error;
  std::optional<std::int64_t> durationMs;
  static constexpr auto fields =
      std::make_tuple(field("id", &AuditRow::id), field("ts", &AuditRow::ts), field("source", &AuditRow::source),
                      field("tool", &AuditRow::tool), field("params", &AuditRow::params),
                      field("result", &AuditRow::result), field("verdict", &AuditRow::verdict),
                      field("error", &AuditRow::error),
                      field("durationMs", &AuditRow::durationMs).column("duration_ms"));
};
// The newest rows first, at most `limit` (1..1000).
Result<std::vector<AuditRow>> list_audit_rows(const db::Database& db, std::int64_t limit);

}  // namespace brinvel::mcp_host
