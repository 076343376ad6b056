/*
 * Registers the local MCP endpoint with Claude Code on an SSH host and takes the registration
 * back. Setting up goes from the reverse forward to a new token and then to the entry in the
 * host's file; revoking removes the entry first and the token after it. Both derive the token name
 * from the host and the entry name from the application identifier, so revoking needs no record of
 * the setup. Workspaces on one host therefore share one token and one entry.
 */
#include "client_integration/remote_mcp.h"

#include "base/log.h"
#include "mcp_servers/claude.h"
#include "mcp_host/tokens.h"
#include "remote/agent_file.h"

namespace brinvel::client_integration {

namespace {

namespace ms = mcp_servers;
constexpr const char* kTarget = "brinvel_lib::mcp_servers::remote_mcp";

// The user's Claude Code file on the host, read and written as one document
// through the host's shell; its parse failure names the host's copy.
Result<remote::AgentFile> host_claude_json(const remote::Where& where) {
  TRY_ASSIGN(auto f, ms::claude_file(where));
  f.parse_failure = "远程 .claude.json 解析失败: ";
  return f;
}

}  // namespace

std::string remote_mcp_token_name(const std::string& host_id) { return "远程主机 " + host_id; }

Status<> put_remote_mcp_registration(Json& doc, const std::string& entry_name, const std::string& url,
                                     const std::string& token) {
  // Tested before the first change, so a refusal leaves the document untouched. A null
  // "mcpServers" is refused too, while a missing one is created below.
  if (doc.is_object() && doc.contains("mcpServers") && !doc["mcpServers"].is_object())
    return err("远端 .claude.json 的 mcpServers 不是对象");
  if (!doc.is_object()) doc = Json::object();
  if (!doc.contains("mcpServers")) doc["mcpServers"] = Json::object();
  // Replaces an entry of this name as a whole, old token included; the other servers stay.
  doc["mcpServers"][entry_name] = ms::http_entry("http", url, {{"Authorization", "Bearer " + token}});
  return ok_unit();
}

bool remove_remote_mcp_registration(Json& doc, const std::string& entry_name) {
  // Each level is checked before it is indexed, because operator[] on a missing key would add it
  // to the document.
  if (!doc.is_object() || !doc.contains("mcpServers")) return false;
  Json& servers = doc["mcpServers"];
  if (!servers.is_object() || !servers.contains(entry_name)) return false;
  servers.erase(entry_name);
  return true;
}

Result<RemoteMcpSetup> ensure_remote_mcp(const RemoteMcpContext& ctx, const McpForward& forward,
                                         const std::optional<Endpoint>& endpoint, const std::string& workspace_id) {
  auto host = remote::remote_host_of(workspace_id);
  if (!host) return err("本机 workspace 不需要 MCP 隧道（AI CLI 直接读本机端点文件）");
  if (!endpoint) return err("本机 MCP 端点尚未就绪（应用刚启动或正在重绑），稍后再试");
  const std::string target = "127.0.0.1:" + std::to_string(endpoint->port);
  TRY_ASSIGN(std::uint16_t remote_port, forward(*host, target));

  RemoteMcpSetup setup;
  setup.remote_port = remote_port;
  setup.url = "http://127.0.0.1:" + std::to_string(remote_port) + "/mcp";
  setup.token_name = remote_mcp_token_name(*host);
  // Clearing the name first keeps repeated setups from piling up tokens. The entry written for the
  // old token is overwritten further down with the new one.
  TRY(mcp_host::db_delete_mcp_tokens_named(ctx.db, setup.token_name));
  // No workspace scope: the endpoint's HTTP route refuses scoped tokens, and
  // this token is only ever presented there.
  TRY_ASSIGN(auto token, mcp_host::db_create_mcp_token(ctx.db, setup.token_name, std::nullopt, std::nullopt));
  setup.entry_name = mcp_entry_name(ctx.identifier);

  const auto where = remote::Where::remote(*host);
  TRY_ASSIGN(auto file, host_claude_json(where));
  // Has to follow the token's creation, since the entry carries the token's text.
  TRY(remote::edit_document(ctx.hosts, where, file, [&](Json& doc) {
    return put_remote_mcp_registration(doc, setup.entry_name, setup.url, token.token);
  }));
  log::info(kTarget, "[remote-mcp] " + workspace_id + " 已接入：远端 " + setup.url + " → 本机 " + target +
                         "（entry=" + setup.entry_name + ", token=" + setup.token_name + "）");
  return setup;
}

Status<> revoke_remote_mcp(const RemoteMcpContext& ctx, const std::string& workspace_id) {
  auto host = remote::remote_host_of(workspace_id);
  // A local workspace has nothing to revoke, so this succeeds where the setup answers with an
  // error.
  if (!host) return ok_unit();
  const std::string entry_name = mcp_entry_name(ctx.identifier);
  const auto where = remote::Where::remote(*host);
  TRY_ASSIGN(auto file, host_claude_json(where));
  // This copy only decides whether a write is needed. The edit below works on the document it is
  // handed, where the entry may already be gone, so its removal result is ignored.
  TRY_ASSIGN(Json doc, remote::read_document(ctx.hosts, where, file));
  // Nothing registered: the file is not rewritten.
  if (remove_remote_mcp_registration(doc, entry_name)) {
    TRY(remote::edit_document(ctx.hosts, where, file, [&](Json& latest) -> Status<> {
      remove_remote_mcp_registration(latest, entry_name);
      return ok_unit();
    }));
  }
  // Runs even when no entry was found, so a leftover token still goes. A failed file step returns
  // before this point and keeps the token, and a second call can then do both.
  TRY(mcp_host::db_delete_mcp_tokens_named(ctx.db, remote_mcp_token_name(*host)));
  log::info(kTarget, "[remote-mcp] " + workspace_id + " 已撤销接入（entry=" + entry_name + "）");
  return ok_unit();
}

}  // namespace brinvel::client_integration
