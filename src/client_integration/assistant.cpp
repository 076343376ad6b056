/*
 * Prepares the directory in which assistant sessions run and connects the chosen agent to the
 * workbench's MCP server. prepare_assistant_workspace creates the directory, repairs database rows
 * that refer to it, writes the persona file when its marker is not current and then calls
 * mount_mcp. A failure to create the directory or write the persona fails the call, whereas a
 * failed repair or mount is only logged. mount_mcp obtains a token first and then, for most
 * agents, keeps an existing entry whose token is still stored or writes a new one.
 */
#include "client_integration/assistant.h"

#include <system_error>

#include "agents/paths.h"
#include "agent_config/pi_bridge.h"
#include "base/fs.h"
#include "base/log.h"
#include "client_integration/agent_clients.h"
#include "client_integration/clients.h"
#include "client_integration/status.h"
#include "mcp_host/tokens.h"
#include "codex_app_server/service.h"
#include "database/sqlite.h"
#include "mcp_servers/codebuddy.h"
#include "mcp_servers/kimi.h"
#include "providers/gemini/provider.h"

namespace brinvel::client_integration {

namespace {

// This text reaches an existing workspace only when the marker in its file no longer matches, so a
// change here needs a new kPersonaVersion as well. Otherwise only files that are missing or lack
// the marker receive it.
const char* kPersona = R"(# Brinvel 助手

你是 **Brinvel 助手**。这个目录是一个中立的工作区：既用来查询用户在 Brinvel 工作台里的数据，也用来驱动远程服务器上的运维工作。你能回答的数据问题包括：最近的项目和会话、代码片段、按周或按月、按模型或按项目统计的 token 花费、API 配置档、项目记忆。

## 怎么干活

- 优先用工作台的 MCP 工具回答，而不是去翻文件或猜：`recent_projects`、`list_sessions`、`search_sessions`、`get_session`、`open_session`、`read_session_transcript`、`list_snippets`、`get_snippet`、`save_snippet`、`token_stats`、`dashboard_summary`、`list_api_profiles`、`switch_api_profile`、`list_memories`、`add_memory`、`browser_open`、`browser_eval`、`browser_eval_result`、`browser_navigate`、`browser_list_windows`。
- 只读的工具可以随时调用；会改动数据的工具（`save_snippet`、`switch_api_profile`、`add_memory`）必须先向用户说明要做什么，得到确认后再调用。
- 涉及网页的任务用工作台内置浏览器的工具完成，不要另起外部的浏览器自动化服务；除非用户明确要求使用真实的外部浏览器。

## 经验复用与沉淀

- 遇到问题先分层查找过去的解法，够用就停：先 `list_memories`，再 `search_sessions`，最后才用带过滤条件的 `read_session_transcript`，而且最多只读一两个会话。
- 用户也可以用 MCP 提示词 "/mcp__brinvel__recall-experience" 和 "/mcp__brinvel__distill-experience" 主动发起回忆或沉淀。
- 解决了值得留下的问题之后，主动提议用 `add_memory` 存一条简明的经验。

## 远程运维 / 部署

- 如果挂载了服务器运维产品 Wendrel 的 MCP 工具（例如 `wendrel_list_hosts`、`wendrel_inspect_host`、`wendrel_run_command`、`wendrel_deploy_stack`、`wendrel_install_service`），就用它们，不要临时拼 SSH 命令。
- 先只读地检查目标机器，汇报发现和计划，用户确认之后再动手。
- 默认用 Docker 部署；只有用户要求时才改为原生部署。
- 内存不足时，用 swap、内存限制和调优后的服务来应对，仍然坚持 Docker。
- 数据库和中间件通过该运维产品带密钥管理的安装器来安装。

## 边界

- 这个中立目录里没有项目代码；用户点名的其它项目路径、或远程服务器上的工作，都是正常的工作范围。
)";

// Puts rows about the assistant's directory back on the local workspace. It runs on each
// preparation and does not fail it: errors are logged, and a run that changes nothing logs
// nothing. COALESCE reads a NULL workspace as 'local', so such rows are left alone.
void repair_records(const db::Database& database, const std::string& workspace) {
  auto run = [&](const char* sql, const char* failure, const std::string& done_prefix, const std::string& done_suffix) {
    // The lock is taken per statement and released when the lambda returns, so a failure of the
    // first statement does not keep the second from running.
    auto guard = db::lock_conn(database.conn);
    if (!guard.ok()) {
      log::warn(kLogTarget, failure + guard.error().text());
      return;
    }
    auto changed = (*guard)->execute(sql, workspace);
    if (!changed.ok()) log::warn(kLogTarget, failure + changed.error().text());
    else if (*changed > 0) log::info(kLogTarget, done_prefix + std::to_string(*changed) + done_suffix);
  };
  run("UPDATE sessions SET workspace_id = 'local' WHERE project_path = ?1 AND COALESCE(workspace_id, 'local') <> 'local'",
      "[assistant] 纠正助手会话 workspace 失败（不影响开会话）: ", "[assistant] 已把 ", " 个助手会话的 workspace 纠正回 local");
  // These rows are deleted and not relabelled, unlike the sessions above, which must be kept.
  run("DELETE FROM recent_projects WHERE path = ?1 AND COALESCE(workspace_id, 'local') <> 'local'",
      "[assistant] 清理助手最近项目记录失败（不影响开会话）: ", "[assistant] 已清理 ", " 条误记到远程的助手最近项目记录");
}

struct Mounted {
  std::string config_path, token_name;
};

// An entry that is already there is kept only while its token is still
// stored; the assistant's own token was just replaced, so an entry written by
// an earlier call carries a dead token and is written again.
bool usable(const db::Database& database, const std::optional<ParsedMcpEntry>& entry) {
  if (!entry || !entry->token) return false;
  // A failed lookup counts the same as an unknown token, so in doubt the entry is written again.
  auto row = mcp_host::mcp_token_lookup(database, *entry->token);
  return row.ok() && row->has_value();
}

std::optional<ParsedMcpEntry> json_entry(const stdfs::path& file, const char* key, const std::string& name) {
  auto v = json_path_value(file, key, name);
  if (!v) return std::nullopt;
  return parse_entry(*v);
}

// Makes sure that the provider's configuration holds a working entry for this instance and answers
// where that entry lives. Each branch but the last looks up the entry by name, tests it with
// usable() and writes only when that fails, so an entry carrying another token that is still
// stored stays as it is. The first error ends the function.
Result<Mounted> mount_mcp(const InstanceContext& ctx, const std::string& provider, const stdfs::path& workspace) {
  // Resolved before the token is requested, so a missing companion program ends the call with the
  // stored tokens untouched.
  TRY_ASSIGN(auto companion, resolve_mcp_sidecar(ctx));
  auto endpoint = mcp_rpc_endpoint_file_path(ctx.data_dir, ctx.instance).string();
  auto name = mcp_entry_name(ctx.identifier);
  TRY_ASSIGN(auto token, ensure_integration_token(ctx.db, std::nullopt, kAssistantTokenName, std::nullopt, std::nullopt));
  auto C = companion.string();
  Mounted m{"", token.name};
  if (provider == agents::kCodex.id) {
    TRY_ASSIGN(auto home, codex_home());
    std::optional<ParsedMcpEntry> existing;
    // Codex has its own reader, whose fields are copied into the common form so that usable() can
    // judge them; no result leaves the entry empty and leads to a write.
    if (auto info = codex_app_server::read_codex_mcp_servers_for_injection(home, name))
      existing = ParsedMcpEntry{info->transport, info->command, info->url, info->token, info->rpcEndpoint};
    if (usable(ctx.db, existing)) {
      m.config_path = (home / "config.toml").string();
    } else {
      TRY_ASSIGN(auto path, codex_mcp_entry(home, name, C, token.token, endpoint));
      m.config_path = path;
    }
  } else if (provider == agents::kGemini.id) {
    TRY_ASSIGN(auto home, agents::gemini_home_dir());
    auto file = home / "settings.json";
    // A missing file or a missing entry both arrive as nullopt and lead to the write below.
    if (!usable(ctx.db, json_entry(file, "mcpServers", name))) {
      TRY(upsert_json_entry(file, "mcpServers", name, stdio_mcp_entry(C, token.token, endpoint)));
    }
    m.config_path = file.string();
  } else if (provider == agents::kOpenCodeData.id) {
    TRY_ASSIGN(auto file, agents::opencode_config_path());
    // OpenCode keeps its servers under "mcp", where Gemini's file uses "mcpServers".
    if (usable(ctx.db, json_entry(file, "mcp", name))) {
      m.config_path = file.string();
    } else {
      TRY_ASSIGN(auto path, opencode_mcp_entry(name, C, token.token, endpoint));
      m.config_path = path;
    }
  } else if (provider == agents::kKimiCode.id) {
    std::optional<ParsedMcpEntry> existing;
    // A list that cannot be read leaves the entry empty, so the upsert is tried and its error is
    // the one reported.
    if (auto list = mcp_servers::list_kimi_user_mcp_servers(); list.ok())
      for (const auto& s : *list)
        if (s.name == name) existing = build_mcp_client_entry(s.command, s.url, s.env, s.headers);
    if (usable(ctx.db, existing)) {
      m.config_path = mcp_servers::kimi_mcp_config_path_string();
    } else {
      auto path = mcp_servers::kimi_upsert_brinvel_mcp(C, token.token, name, endpoint);
      if (!path.ok()) return err(path.error().text());
      m.config_path = *path;
    }
  } else if (provider == agents::kGrok.id) {
    auto existing = grok_entry(name);
    // An entry that is absent, or a listing that failed, skips the removal below and goes straight
    // to the add.
    if (usable(ctx.db, existing)) {
      m.config_path = grok_config_path_string();
    } else {
      // The CLI is not relied on to replace a server of the same name.
      if (existing) {
        TRY(grok_mcp_remove(name));
      }
      TRY_ASSIGN(auto path, grok_mcp_add_brinvel(C, token.token, name, endpoint));
      m.config_path = path;
    }
  } else if (provider == agents::kCodeBuddy.id) {
    if (usable(ctx.db, codebuddy_entry(name))) {
      m.config_path = mcp_servers::codebuddy_mcp_config_path_string();
    } else {
      auto path = mcp_servers::codebuddy_upsert_brinvel_mcp(C, token.token, name, endpoint);
      if (!path.ok()) return err(path.error().text());
      m.config_path = *path;
    }
  } else if (provider == agents::kPi.id) {
    // pi_entry also requires the bridge extension to be present, so a configuration file left
    // without it is not enough to keep the entry.
    if (usable(ctx.db, pi_entry(name))) {
      TRY_ASSIGN(auto ext, agents::pi_mcp_bridge_extension_path());
      m.config_path = ext.string();
    } else {
      auto path = agent_config::write_pi_bridge_config(C, token.token, name, endpoint);
      if (!path.ok()) return err(path.error().text());
      m.config_path = *path;
    }
  } else {
    // Any other provider id ends up here. The entry is written on every call without a look at the
    // old one, with project scope and the assistant's workspace as the project.
    TRY_ASSIGN(auto path,
               upsert_claude_stdio_entry(workspace, C, token.token, name, "project", workspace.string(), endpoint));
    m.config_path = path;
  }
  return m;
}

}  // namespace

// The closing " -->" is part of the prefix that is compared, so a file marked with version 12 does
// not pass for version 1.
std::string persona_marker() { return std::string("<!-- brinvel-assistant-claude-md ") + kPersonaVersion + " -->"; }

const std::string& assistant_persona() {
  static const std::string text = kPersona;
  return text;
}

stdfs::path assistant_workspace_dir(const InstanceContext& ctx) { return ctx.data_dir / "assistant-workspace"; }

Result<AssistantWorkspaceInfo> prepare_assistant_workspace(const InstanceContext& ctx, const std::string& provider,
                                                           const std::string& instruction_file) {
  auto workspace = assistant_workspace_dir(ctx);
  std::error_code ec;
  // A directory that already exists is not an error, so the call can be repeated.
  stdfs::create_directories(workspace, ec);
  if (ec) return err("创建助手目录失败: " + AppError::io_message(ec));
  AssistantWorkspaceInfo info;
  // Filled in before the mount, so the caller also gets the path and the entry name when the MCP
  // part fails.
  info.workspacePath = workspace.string();
  info.entryName = mcp_entry_name(ctx.identifier);
  repair_records(ctx.db, info.workspacePath);

  // A user's edits below an unchanged marker survive; a new persona version rewrites the file once.
  auto persona_path = workspace / instruction_file;
  auto current = fs::read_file(persona_path);
  // An unreadable file is treated like an outdated one. The marker must be the very first text: if
  // anything is put above it, the whole file is replaced, and without a backup.
  if (!current.ok() || !current->starts_with(persona_marker())) {
    auto w = fs::write_file_atomic(persona_path, persona_marker() + "\n\n" + assistant_persona(),
                                   fs::AtomicWriteOptions{.backup = false});
    if (!w.ok()) return err("写助手人设 " + instruction_file + " 失败: " + w.error().text());
  }

  auto mounted = mount_mcp(ctx, provider, workspace);
  if (!mounted.ok()) {
    // The session can still be opened without the MCP tools, so this returns success with mcpReady
    // not set; the next preparation tries the mount again.
    log::warn(kLogTarget, "Brinvel 助手 MCP 挂载失败，降级为纯会话（稍后自愈）: " + mounted.error().text());
    return info;
  }
  info.configPath = mounted->config_path;
  info.tokenName = mounted->token_name;
  info.mcpReady = true;
  return info;
}

}  // namespace brinvel::client_integration
