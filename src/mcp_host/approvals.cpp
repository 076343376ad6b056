/*
 * Reads the stored setting afresh on each call, so a changed choice applies from the next one.
 */
#include "mcp_host/approvals.h"

#include "database/settings.h"

namespace brinvel::mcp_host {

bool approval_bypass_allowed(const ToolContext& ctx) {
  if (!ctx.db) return false;
  auto stored = db::get_setting(ctx.db->conn, kApprovalBypassSetting);
  return stored.ok() && *stored && **stored == "true";
}

}  // namespace brinvel::mcp_host
