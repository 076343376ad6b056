/*
 * Connects the workbench to coding agents and editors, and disconnects it again, by writing or
 * removing one MCP entry in each client's own configuration. Integrating runs prepare first, which
 * finds the companion binary and replaces the access token, then writes an entry in the shape that
 * client reads. Disconnecting removes the entry and then deletes the tokens by name, so both
 * directions must derive the same entry name from the instance identifier and the same default
 * token name. Claude Code has its own pair of functions because of its scopes and HTTP transport;
 * the other clients go through one switch on Client.
 */
#include "client_integration/clients.h"
#include "agents/paths.h"

#include <system_error>

#include "agent_config/pi_bridge.h"
#include "base/log.h"
#include "base/text.h"
#include "client_integration/agent_clients.h"
#include "codex_app_server/service.h"
#include "codex_config/files.h"
#include "mcp_servers/codebuddy.h"
#include "mcp_servers/kimi.h"

namespace brinvel::client_integration {

namespace {

namespace cc = codex_config;

// What an entry needs before any client-specific work: the companion's path, the entry name, the
// endpoint file's path and the new token. All of it comes from the instance context and the
// request, so the writers below never look anything up themselves.
struct Prepared {
  std::string companion, entry_name, endpoint_file;
  IntegrationToken token;
};

// The companion first (nothing changes without it), then the token. No
// address allow-list is stored with it: nothing in this program enforces
// one yet, and a list that is kept but not applied would only mislead.
Result<Prepared> prepare(const InstanceContext& ctx, const std::string& default_name, const OptText& token_name,
                         const OptList& scope) {
  TRY_ASSIGN(auto companion, resolve_mcp_sidecar(ctx));
  Prepared p;
  p.companion = companion.string();
  p.entry_name = mcp_entry_name(ctx.identifier);
  p.endpoint_file = mcp_rpc_endpoint_file_path(ctx.data_dir, ctx.instance).string();
  TRY_ASSIGN(auto token, ensure_integration_token(ctx.db, token_name, default_name, scope, std::nullopt));
  p.token = std::move(token);
  return p;
}

// The replaced count is the number of tokens of the same name that were deleted for this one. With
// two earlier tokens called "Codex", a new Codex integration reports 2.
IntegrationResult result_of(const Prepared& p, std::string config_path) {
  return IntegrationResult{std::move(config_path), p.token.id, p.token.name, p.entry_name, p.token.replaced};
}

// Port 8080 gives a loopback URL ending in ":8080/mcp". The token travels in a header here, since
// with HTTP the client starts no process that could receive it through its environment.
Json http_entry(std::uint16_t port, const std::string& token) {
  Json headers = Json::object();
  headers["Authorization"] = "Bearer " + token;
  Json e = Json::object();
  e["headers"] = headers;
  e["type"] = "http";
  e["url"] = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  return e;
}

// Turns the outcome of a cleanup into a log line and returns nothing, so a failed cleanup cannot
// fail an integration whose entry is already written. A successful call that found no entry logs
// nothing.
void log_cleanup(const std::string& name, const Result<std::pair<std::string, bool>>& r) {
  if (!r.ok()) log::warn(kLogTarget, "摘除旧 " + name + " 条目失败（不影响本次接入）: " + r.error().text());
  else if (r->second) log::info(kLogTarget, "已摘掉本实例独占配置里的旧 " + name + " 条目: " + r->first);
}

// Compares the spelling of the paths without touching the disk: "/a/b/../c" equals "/a/c".
bool same_dir(const stdfs::path& a, const stdfs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

// A missing or blank file counts as an empty table, not an error. The flag is only ever set to
// true, so the caller must start it at false; it may be null when the difference does not matter.
Result<toml::table> read_codex_table(const stdfs::path& file, bool* missing_or_blank) {
  TRY_ASSIGN(auto text, cc::read_if_exists(file));
  if (!text || text::trim(*text).empty()) {
    if (missing_or_blank) *missing_or_blank = true;
    return toml::table{};
  }
  auto parsed = cc::parse_config_text(*text);
  if (!parsed.ok()) return err("解析 config.toml: " + parsed.error().text());
  return std::move(*parsed);
}

// The table is edited through Codex's own guarded update (a change another
// writer makes meanwhile is kept, stamped copy); the file holds a token, so it
// and its copy end up private whatever mode it had.
Status<> edit_codex_table(const stdfs::path& file, const cc::TableEdit& edit) {
  // Codex may never have run, so its directory may not exist yet. create_directories reports no
  // error for a directory that is already there.
  std::error_code ec;
  stdfs::create_directories(file.parent_path(), ec);
  if (ec) return AppError::io("创建目录失败: " + AppError::io_message(ec));
  auto written = cc::update_codex_config_toml(edit, /*holds_secret=*/true);
  if (!written.ok()) return written.error();
  return ok_unit();
}

}  // namespace

// Used when the request names no token, both when creating and when deleting. Changing a string
// here means that a later disconnect no longer finds the tokens stored under the old default.
const char* default_token_name(Client c) {
  switch (c) {
    case Client::Codex: return "Codex";
    case Client::OpenCode: return "OpenCode";
    case Client::Zed: return "Zed";
    case Client::Cline: return "Cline";
    case Client::Cursor: return "Cursor";
    case Client::Kimi: return "Kimi Code";
    case Client::CodeBuddy: return "CodeBuddy";
    case Client::Grok: return "Grok";
    case Client::Pi: return "Pi";
  }
  return "";
}

Result<stdfs::path> opencode_config_path() {
  TRY_ASSIGN(auto home, home_dir_or_error());
  return home / ".config" / "opencode" / "opencode.json";
}
Result<stdfs::path> zed_settings_path() {
  TRY_ASSIGN(auto home, home_dir_or_error());
  return home / ".config" / "zed" / "settings.json";
}
Result<stdfs::path> cline_mcp_path() {
  TRY_ASSIGN(auto home, home_dir_or_error());
  return home / ".cline" / "mcp.json";
}
Result<stdfs::path> cursor_mcp_path() {
  TRY_ASSIGN(auto home, home_dir_or_error());
  return home / ".cursor" / "mcp.json";
}

Result<stdfs::path> codex_home() { return agents::codex_home_dir(); }

// The flag and its assignment come back as one string with a space between them, not as two
// separate arguments.
std::optional<std::string> codex_session_id_arg(const stdfs::path& codex_home, const std::string& identifier,
                                                const std::string& session_id) {
  auto o = codex_app_server::mcp_entry_to_codex_override(codex_home, identifier, session_id);
  if (!o) return std::nullopt;
  return "-c " + o->key + "=" + o->value;
}

Result<std::string> codex_mcp_entry(const stdfs::path& home, const std::string& name, const std::string& companion,
                                    const std::string& token, const std::string& endpoint_file) {
  auto file = home / "config.toml";
  // Read only for its error: a file that does not parse ends the call here, before a directory is
  // created or an edit begins.
  TRY(read_codex_table(file, nullptr));
  TRY(edit_codex_table(file, [&](toml::table& t) -> Status<> {
    // as_table below returns null for a missing or non-table value, so a table has to be in place
    // before it is dereferenced.
    if (!t["mcp_servers"].is_table()) t.insert_or_assign("mcp_servers", toml::table{});
    toml::table env;
    env.insert_or_assign("BRINVEL_RPC_ENDPOINT", endpoint_file);
    env.insert_or_assign("BRINVEL_TOKEN", token);
    toml::table entry;
    entry.insert_or_assign("command", companion);
    entry.insert_or_assign("env", std::move(env));
    // Replaces the whole entry of that name, including keys added to it by hand, while the other
    // servers in the table stay.
    t["mcp_servers"].as_table()->insert_or_assign(name, std::move(entry));
    return ok_unit();
  }));
  return file.string();
}

// Returns the file's path and whether an entry was really removed. The first read lets a blank
// file, or one without the entry, return false without starting an edit.
Result<std::pair<std::string, bool>> remove_codex_mcp_entry(const stdfs::path& home, const std::string& name) {
  using Out = std::pair<std::string, bool>;
  auto file = home / "config.toml";
  bool blank = false;
  TRY_ASSIGN(auto t, read_codex_table(file, &blank));
  if (blank) return Out{file.string(), false};
  auto* servers = t["mcp_servers"].as_table();
  if (!servers || !servers->contains(name)) return Out{file.string(), false};
  bool removed = false;
  TRY(edit_codex_table(file, [&](toml::table& now) -> Status<> {
    // Looks the entry up again in the table being edited, because the file may have changed since
    // the first read. The result therefore tells what this edit did, not what the earlier read
    // saw.
    if (auto* current = now["mcp_servers"].as_table()) removed = current->erase(name) > 0;
    return ok_unit();
  }));
  return Out{file.string(), removed};
}

// OpenCode's entry differs from the one Cline and Cursor get: the command is an array holding the
// program, and the variables sit under "environment" instead of "env".
Result<std::string> opencode_mcp_entry(const std::string& name, const std::string& companion, const std::string& token,
                                       const std::string& endpoint_file) {
  TRY_ASSIGN(auto file, opencode_config_path());
  Json env = Json::object();
  env["BRINVEL_RPC_ENDPOINT"] = endpoint_file;
  env["BRINVEL_TOKEN"] = token;
  Json e = Json::object();
  e["command"] = Json::array({companion});
  e["enabled"] = true;
  e["environment"] = env;
  e["type"] = "local";
  return upsert_json_entry(file, "mcp", name, e);
}

// The token is made before the transport is chosen, so both branches use the same one. The HTTP
// entry carries the port and the token; the stdio entry carries the companion's path, the token
// and the endpoint file's path.
Result<IntegrationResult> integrate_claude_code(const InstanceContext& ctx, const ClaudeCodeIntegrationInput& in) {
  TRY_ASSIGN(auto dir, claude_integration_dir());
  // The scope and project are checked before a token is made for them.
  TRY(claude_mcp_config_file(dir, in.scope, in.projectPath));
  TRY_ASSIGN(auto p, prepare(ctx, "Claude Code", in.tokenName, in.scopeWorkspaceIds));
  std::string written;
  // An absent transport never equals "http", so it selects the stdio entry, as does every other
  // value.
  if (in.transport == std::optional<std::string>("http")) {
    const auto& endpoint = ctx.endpoint;
    if (!endpoint)
      return err(
          "MCP 端点尚未启动，无法用 HTTP 方式接入（请稍后重试；若持续如此，看应用日志里 mcp_host 的启动告警）");
    TRY_ASSIGN(auto file, claude_mcp_config_file(dir, in.scope, in.projectPath));
    TRY_ASSIGN(auto path, upsert_json_entry(file, "mcpServers", p.entry_name, http_entry(endpoint->port, p.token.token)));
    written = path;
  } else {
    TRY_ASSIGN(auto path, upsert_claude_stdio_entry(dir, p.companion, p.token.token, p.entry_name, in.scope, in.projectPath,
                                               p.endpoint_file));
    written = path;
  }
  // A configuration directory of this instance's own must not keep the other
  // flavour's entry, which would start the wrong companion.
  auto home = home_dir_or_error();
  // Only a user-scope entry in a directory other than the home directory is cleaned up. In the
  // home directory itself both flavours may stand side by side. When the home directory is unknown
  // the comparison cannot be made, and the cleanup is skipped.
  if (in.scope == "user" && home.ok() && !same_dir(dir, *home)) {
    auto other = other_flavour_entry_name(p.entry_name);
    log_cleanup(other, remove_claude_mcp_entry(dir, other, "user", std::nullopt));
  }
  return result_of(p, written);
}

Result<DisconnectResult> disconnect_claude_code(const InstanceContext& ctx, const DisconnectClaudeCodeInput& in) {
  auto name = mcp_entry_name(ctx.identifier);
  TRY_ASSIGN(auto dir, claude_integration_dir());
  TRY_ASSIGN(auto removed, remove_claude_mcp_entry(dir, name, in.scope, in.projectPath));
  auto deleted = delete_integration_tokens(ctx.db, in.tokenName.value_or("Claude Code"));
  return DisconnectResult{removed.first, removed.second, deleted > 0};
}

Result<IntegrationResult> integrate_client(const InstanceContext& ctx, Client c, const SimpleIntegrationInput& in) {
  TRY_ASSIGN(auto p, prepare(ctx, default_token_name(c), in.tokenName, in.scopeWorkspaceIds));
  // Short references into p, which lives until the function returns. All four are strings, so the
  // compiler does not notice two of them swapped, and the writers below do not agree on an order:
  // Codex and OpenCode take the name before the companion, Kimi, CodeBuddy, Grok and Pi take it
  // third.
  const auto& C = p.companion;
  const auto& T = p.token.token;
  const auto& E = p.endpoint_file;
  const auto& N = p.entry_name;
  std::string written;
  switch (c) {
    case Client::Codex: {
      TRY_ASSIGN(auto home, codex_home());
      TRY_ASSIGN(auto path, codex_mcp_entry(home, N, C, T, E));
      written = path;
      auto user_home = home_dir_or_error();
      // The same rule as for Claude Code: only a Codex home other than the usual ".codex" belongs
      // to this instance alone and loses the other flavour's entry.
      if (user_home.ok() && !same_dir(home, *user_home / ".codex")) {
        auto other = other_flavour_entry_name(N);
        log_cleanup(other, remove_codex_mcp_entry(home, other));
      }
      break;
    }
    case Client::OpenCode: {
      TRY_ASSIGN(auto path, opencode_mcp_entry(N, C, T, E));
      written = path;
      break;
    }
    case Client::Zed: {
      TRY_ASSIGN(auto file, zed_settings_path());
      Json env = Json::object();
      env["BRINVEL_RPC_ENDPOINT"] = E;
      env["BRINVEL_TOKEN"] = T;
      // Zed's program, arguments and environment go one level deeper than elsewhere, inside a
      // "command" object, and the entry lives under "context_servers".
      Json command = Json::object();
      command["args"] = Json::array();
      command["env"] = env;
      command["path"] = C;
      TRY_ASSIGN(auto path, upsert_json_entry(file, "context_servers", N, Json{{"command", command}}));
      written = path;
      break;
    }
    case Client::Cline:
    case Client::Cursor: {
      // Both clients read the same entry under "mcpServers"; only the file differs.
      TRY_ASSIGN(auto file, c == Client::Cline ? cline_mcp_path() : cursor_mcp_path());
      TRY_ASSIGN(auto path, upsert_json_entry(file, "mcpServers", N, stdio_mcp_entry(C, T, E)));
      written = path;
      break;
    }
    case Client::Kimi: {
      auto path = mcp_servers::kimi_upsert_brinvel_mcp(C, T, N, E);
      if (!path.ok()) return err(path.error().text());
      written = *path;
      break;
    }
    case Client::CodeBuddy: {
      auto path = mcp_servers::codebuddy_upsert_brinvel_mcp(C, T, N, E);
      if (!path.ok()) return err(path.error().text());
      written = *path;
      break;
    }
    case Client::Grok: {
      TRY_ASSIGN(auto path, grok_mcp_add_brinvel(C, T, N, E));
      written = path;
      break;
    }
    case Client::Pi: {
      auto path = agent_config::write_pi_bridge_config(C, T, N, E);
      if (!path.ok()) return err(path.error().text());
      written = *path;
      break;
    }
  }
  return result_of(p, written);
}

// Every branch fills in the configuration path, even when there was nothing to remove, and returns
// early on an error. The token deletion after the switch is thus reached only when the entry is
// gone or was never there.
Result<DisconnectResult> disconnect_client(const InstanceContext& ctx, Client c, const DisconnectSimpleInput& in) {
  auto N = mcp_entry_name(ctx.identifier);
  std::pair<std::string, bool> removed;
  switch (c) {
    case Client::Codex: {
      TRY_ASSIGN(auto home, codex_home());
      TRY_ASSIGN(auto r, remove_codex_mcp_entry(home, N));
      removed = r;
      break;
    }
    case Client::OpenCode:
    case Client::Zed:
    case Client::Cline:
    case Client::Cursor: {
      auto file = c == Client::OpenCode ? opencode_config_path()
                  : c == Client::Zed    ? zed_settings_path()
                  : c == Client::Cline  ? cline_mcp_path()
                                        : cursor_mcp_path();
      // Passes on a failure to find the home directory before the path is dereferenced below.
      TRY(file);
      // These keys must match the ones integrate_client writes under, or the entry is not found
      // and stays in the file.
      const char* key = c == Client::OpenCode ? "mcp" : c == Client::Zed ? "context_servers" : "mcpServers";
      TRY_ASSIGN(auto r, remove_json_mcp_entry(*file, key, N));
      removed = r;
      break;
    }
    case Client::Kimi: {
      removed.first = mcp_servers::kimi_mcp_config_path_string();
      // Asking first keeps "nothing to remove" apart from "removal failed": the first leaves the
      // flag false, the second returns the error.
      if (mcp_servers::kimi_has_mcp_entry(N)) {
        auto r = mcp_servers::kimi_remove_mcp_entry(N);
        if (!r.ok()) return err(r.error().text());
        removed.second = true;
      }
      break;
    }
    case Client::CodeBuddy: {
      removed.first = mcp_servers::codebuddy_mcp_config_path_string();
      if (mcp_servers::codebuddy_has_user_mcp_entry(N)) {
        auto r = mcp_servers::codebuddy_remove_mcp_entry(N);
        if (!r.ok()) return err(r.error().text());
        removed.second = true;
      }
      break;
    }
    case Client::Grok: {
      // A CLI that cannot list (not installed) has nothing to remove; the
      // tokens are deleted all the same.
      removed.first = grok_config_path_string();
      if (grok_has_mcp_entry(N)) {
        TRY(grok_mcp_remove(N));
        removed.second = true;
      }
      break;
    }
    case Client::Pi: {
      // Unlike the other branches, this one passes no entry name to the removal.
      TRY_ASSIGN(auto r, remove_pi_bridge());
      removed = r;
      break;
    }
  }
  auto deleted = delete_integration_tokens(ctx.db, in.tokenName.value_or(default_token_name(c)));
  return DisconnectResult{removed.first, removed.second, deleted > 0};
}

}  // namespace brinvel::client_integration
