#pragma once
// Where the agents keep their files, on this machine and as the shell
// expressions a remote host expands. Each agent has one descriptor: the
// variable that moves its directory, the rule for a blank value, and its
// default below the home folder. Variables are read through
// process::effective_env, so an extra instance finds the files its own agents
// write. Every lookup without a home directory fails with kNoHomeDir.
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent.h"
#include "base/result.h"

namespace brinvel::agents {

namespace stdfs = std::filesystem;

inline constexpr const char* kNoHomeDir = "无法获取用户主目录";

// `rel` below the agent's directory, as an expression the remote shell
// expands (its remote home, "/", rel).
std::string remote_path(const Agent& agent, std::string_view rel);

// The directory an extra instance's variable names: instance_home below `home`.
stdfs::path instance_home(const Agent& agent, const stdfs::path& home, std::uint32_t instance);

// The program that runs an agent: the user's own path (a setting) when it
// names an existing file, else the agent's executable found on `search_path`.
struct ProgramLookup {
  std::optional<stdfs::path> program;
  // A path was set but names nothing: the caller says so and the search took over.
  bool custom_missing = false;
};
ProgramLookup find_program(const Agent& agent, const std::optional<std::string>& custom,
                           const std::string& search_path);

// The user's home directory or kNoHomeDir.
Result<stdfs::path> user_home_dir();
// The directory the agent's variable names, when it counts by the agent's rule.
std::optional<stdfs::path> home_from_variable(const Agent& agent);
// The agent's directory: its variable as this program's children see it when
// it counts by the agent's rule, else its default below the home folder.
Result<stdfs::path> home(const Agent& agent);

// ---- Claude Code
Result<stdfs::path> claude_config_dir();
// CLAUDE_CONFIG_DIR/.claude.json when that directory exists, else
// ~/.claude.json: Claude Code itself falls back to the home file when the
// directory it is pointed at is missing.
Result<stdfs::path> claude_json_path();

// ---- Codex
Result<stdfs::path> codex_home_dir();

// ---- Gemini CLI
// GEMINI_HOME when not blank, else ".gemini" in the home.
Result<stdfs::path> gemini_home_dir();
Result<stdfs::path> gemini_settings_path();
// Creates the Gemini home with its parents: "创建 .gemini 目录失败: {}".
Result<stdfs::path> ensure_gemini_dir();
// The login files looked for in the Gemini home, in the order they are tried.
inline constexpr const char* kGeminiOAuthFiles[] = {"oauth_creds.json", "credentials.json", ".credentials.json"};
// "gcloud/application_default_credentials.json" in XDG_CONFIG_HOME when that
// is absolute, else in ".config" of the home.
Result<stdfs::path> gemini_application_default_credentials_path();

// ---- OpenCode
// "opencode" in XDG_DATA_HOME when set, else ".local/share/opencode" in the home.
Result<stdfs::path> opencode_data_dir();
Result<stdfs::path> opencode_auth_json_path();
// "opencode/opencode.json" in XDG_CONFIG_HOME when set and not blank, else in ".config" of the home.
Result<stdfs::path> opencode_config_path();
inline constexpr const char* kOpenCodeRemoteDataDir = "${XDG_DATA_HOME:-$HOME/.local/share}/opencode";

// ---- Pi
// PI_CODING_AGENT_DIR when set and not blank, else ".pi/agent" in the home.
Result<stdfs::path> pi_agent_dir();
Result<stdfs::path> pi_auth_json_path();
Result<stdfs::path> pi_models_json_path();
// "auth.json.adding-new": the provider's login set aside while a new one is made.
Result<stdfs::path> pi_new_login_backup_path();
Result<stdfs::path> pi_mcp_servers_path();
Result<stdfs::path> pi_bridge_config_path();
// "extensions/brinvel-mcp-bridge.ts" in the agent directory.
Result<stdfs::path> pi_mcp_bridge_extension_path();
inline constexpr std::string_view kPiRemoteAgentDir = kPi.remote_home;
inline constexpr const char* kPiBridgeExtensionName = "brinvel-mcp-bridge.ts";
// kPiRemoteAgentDir + "/extensions/" + name, expanded by the remote shell.
std::string pi_remote_extension_path(const std::string& name);

// ---- Grok CLI
// GROK_HOME trimmed when not empty, else ".grok" in the home.
Result<stdfs::path> grok_home_dir();
Result<stdfs::path> grok_config_toml_path();
Result<stdfs::path> grok_auth_json_path();
inline constexpr std::string_view kGrokRemoteHome = kGrok.remote_home;
// The program Grok's own installer puts in ".grok/bin" of the home folder
// (whatever GROK_HOME says), when it is there.
std::optional<stdfs::path> grok_installed_program();

// ---- Kimi Code
// KIMI_CODE_HOME trimmed when set and not blank, else ".kimi-code" in the home.
Result<stdfs::path> kimi_code_home_dir();
Result<stdfs::path> kimi_config_toml_path();
Result<stdfs::path> kimi_credentials_dir();
inline constexpr std::string_view kKimiRemoteHome = kKimiCode.remote_home;

// Codex's home as the raw editors address it remotely.
inline constexpr std::string_view kCodexRemoteHome = kCodex.remote_home;

}  // namespace brinvel::agents
