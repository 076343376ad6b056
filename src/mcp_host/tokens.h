#pragma once
// The workbench's MCP access tokens (table mcp_tokens). A token's plain text
// is handed out once, by the call that creates it; the table keeps only its
// SHA-256 digest, so a leaked database does not leak a usable token.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"

namespace brinvel::mcp_host {

using OptList = std::optional<std::vector<std::string>>;

// Stored in mcp_tokens; the two lists (scope_workspace_ids, ip_allowlist)
// are JSON text read by the token store's own rule.
struct McpTokenInfo {
  std::string id, name;
  OptList scope_workspace_ids;
  OptList ip_allowlist;
  std::string created_at;
  std::optional<std::string> last_used_at;
  bool revoked = false;
  static constexpr auto fields = std::make_tuple(
      field("id", &McpTokenInfo::id), field("name", &McpTokenInfo::name),
      field("scopeWorkspaceIds", &McpTokenInfo::scope_workspace_ids).no_column(),
      field("ipAllowlist", &McpTokenInfo::ip_allowlist).no_column(),
      field("createdAt", &McpTokenInfo::created_at).column("created_at"),
      field("lastUsedAt", &McpTokenInfo::last_used_at).column("last_used_at"), field("revoked", &McpTokenInfo::revoked));
};

// The stored row of a new token followed by its plain text, one flat object.
struct CreatedMcpToken {
  std::string id, name;
  OptList scope_workspace_ids;
  OptList ip_allowlist;
  std::string created_at;
  std::optional<std::string> last_used_at;
  bool revoked = false;
  std::string token;
  static constexpr auto fields = std::make_tuple(
      field("id", &CreatedMcpToken::id), field("name", &CreatedMcpToken::name),
      field("scopeWorkspaceIds", &CreatedMcpToken::scope_workspace_ids),
      field("ipAllowlist", &CreatedMcpToken::ip_allowlist), field("createdAt", &CreatedMcpToken::created_at),
      field("lastUsedAt", &CreatedMcpToken::last_used_at), field("revoked", &CreatedMcpToken::revoked),
      field("token", &CreatedMcpToken::token));
};

// What the MCP host needs to admit a presented token.
struct McpTokenMatch {
  std::string id, name;
  OptList scope_workspace_ids;
  OptList ip_allowlist;
  static constexpr auto fields = std::make_tuple(
      field("id", &McpTokenMatch::id), field("name", &McpTokenMatch::name),
      field("scopeWorkspaceIds", &McpTokenMatch::scope_workspace_ids).no_column(),
      field("ipAllowlist", &McpTokenMatch::ip_allowlist).no_column());
};

// 32 random bytes in URL-safe base64 without padding: the plain text of an
// access token, and the MCP host's install token.
Result<std::string> new_plain_token();

// SHA-256 of the token's bytes as 64 lower-case hex digits.
std::string sha256_token_digest(const std::string& token);

// Trimmed, blanks dropped, sorted, duplicates dropped; empty becomes absent.
OptList normalize_token_list(const OptList& list);

// A blank name fails with InvalidInput "token 名称不能为空" and stores nothing.
Result<CreatedMcpToken> db_create_mcp_token(const db::Database& db, const std::string& name, const OptList& scope,
                                            const OptList& ip_allowlist);
// Every row, newest first; revoked rows included.
Result<std::vector<McpTokenInfo>> db_list_mcp_tokens(const db::Database& db);
// An id that matches no row is no error.
Status<> db_delete_mcp_token(const db::Database& db, const std::string& id);

// The non-revoked row whose digest matches, or none; does not stamp its use.
Result<std::optional<McpTokenMatch>> mcp_token_lookup(const db::Database& db, const std::string& token);
// As the lookup, and a match stamps last_used_at (a failed stamp is ignored).
Result<std::optional<McpTokenMatch>> mcp_token_authenticate(const db::Database& db, const std::string& token);

// Deletes every non-revoked token named exactly `name` (one token per
// purpose); answers how many went.
Result<std::uint64_t> db_delete_mcp_tokens_named(const db::Database& db, const std::string& name);

}  // namespace brinvel::mcp_host
