#pragma once
// Connecting the workbench to a client (an agent or an editor) and taking it
// away again. Integrating makes a fresh access token before any file is
// touched and writes an entry that starts the companion with the token and
// the endpoint file's path; disconnecting removes the entry first and only
// then deletes the tokens, so a failed removal leaves a working token.
#include <cstdint>
#include <string>
#include <utility>

#include "base/path_arg.h"
#include "client_integration/entry.h"

namespace brinvel::client_integration {

struct ClaudeCodeIntegrationInput {
  std::string scope;
  OptText projectPath, tokenName;
  OptList scopeWorkspaceIds, ipAllowlist;
  OptText transport;
  static constexpr auto fields = std::make_tuple(
      field("scope", &ClaudeCodeIntegrationInput::scope), field("projectPath", &ClaudeCodeIntegrationInput::projectPath).as<std::optional<BlankOr<FolderPath>>>(),
      field("tokenName", &ClaudeCodeIntegrationInput::tokenName),
      field("scopeWorkspaceIds", &ClaudeCodeIntegrationInput::scopeWorkspaceIds),
      field("ipAllowlist", &ClaudeCodeIntegrationInput::ipAllowlist),
      field("transport", &ClaudeCodeIntegrationInput::transport));
};

struct DisconnectClaudeCodeInput {
  std::string scope;
  OptText projectPath, tokenName;
  static constexpr auto fields =
      std::make_tuple(field("scope", &DisconnectClaudeCodeInput::scope),
                      field("projectPath", &DisconnectClaudeCodeInput::projectPath).as<std::optional<BlankOr<FolderPath>>>(),
                      field("tokenName", &DisconnectClaudeCodeInput::tokenName));
};

struct SimpleIntegrationInput {
  OptText tokenName;
  OptList scopeWorkspaceIds, ipAllowlist;
  static constexpr auto fields =
      std::make_tuple(field("tokenName", &SimpleIntegrationInput::tokenName),
                      field("scopeWorkspaceIds", &SimpleIntegrationInput::scopeWorkspaceIds),
                      field("ipAllowlist", &SimpleIntegrationInput::ipAllowlist));
};

struct DisconnectSimpleInput {
  OptText tokenName;
  static constexpr auto fields = std::make_tuple(field("tokenName", &DisconnectSimpleInput::tokenName));
};

struct IntegrationResult {
  std::string configPath, tokenId, tokenName, entryName;
  std::uint64_t replacedCount = 0;
  static constexpr auto fields =
      std::make_tuple(field("configPath", &IntegrationResult::configPath), field("tokenId", &IntegrationResult::tokenId),
                      field("tokenName", &IntegrationResult::tokenName),
                      field("entryName", &IntegrationResult::entryName),
                      field("replacedCount", &IntegrationResult::replacedCount));
};

struct DisconnectResult {
  std::string configPath;
  bool removedEntry = false;
  bool deletedToken = false;
  static constexpr auto fields =
      std::make_tuple(field("configPath", &DisconnectResult::configPath),
                      field("removedEntry", &DisconnectResult::removedEntry),
                      field("deletedToken", &DisconnectResult::deletedToken));
};

// The clients besides Claude Code that share the simple flow.
enum class Client { Codex, OpenCode, Zed, Cline, Cursor, Kimi, CodeBuddy, Grok, Pi };
const char* default_token_name(Client c);

Result<IntegrationResult> integrate_claude_code(const InstanceContext& ctx, const ClaudeCodeIntegrationInput& in);
Result<DisconnectResult> disconnect_claude_code(const InstanceContext& ctx, const DisconnectClaudeCodeInput& in);
Result<IntegrationResult> integrate_client(const InstanceContext& ctx, Client c, const SimpleIntegrationInput& in);
Result<DisconnectResult> disconnect_client(const InstanceContext& ctx, Client c, const DisconnectSimpleInput& in);

// The files of the home-based clients.
Result<stdfs::path> opencode_config_path();
Result<stdfs::path> zed_settings_path();
Result<stdfs::path> cline_mcp_path();
Result<stdfs::path> cursor_mcp_path();

// Codex: mcp_servers.<name> of config.toml in the Codex home. A file that
// does not parse is refused ("解析 config.toml: {}") and left as it is.
Result<stdfs::path> codex_home();
// "-c mcp_servers.{entry}.env.BRINVEL_SESSION_ID={id}": the Codex
// command-line override that hands a session id to the workbench's entry in
// `codex_home`'s config.toml. None for an id that is not 1 to 64 ASCII
// letters, digits, "-" and "_" (after trimming), or without a stdio entry.
std::optional<std::string> codex_session_id_arg(const stdfs::path& codex_home, const std::string& identifier,
                                                const std::string& session_id);
Result<std::string> codex_mcp_entry(const stdfs::path& codex_home, const std::string& name,
                                    const std::string& companion, const std::string& token,
                                    const std::string& endpoint_file);
Result<std::pair<std::string, bool>> remove_codex_mcp_entry(const stdfs::path& codex_home, const std::string& name);
Result<std::string> opencode_mcp_entry(const std::string& name, const std::string& companion, const std::string& token,
                                       const std::string& endpoint_file);

}  // namespace brinvel::client_integration
