#pragma once
// Where the agents configured here keep their files, on this machine and as
// the shell expressions a remote host expands. Per-instance variables
// (GEMINI_HOME, XDG_DATA_HOME, PI_CODING_AGENT_DIR, GROK_HOME, KIMI_CODE_HOME)
// are read through process::effective_env, so an extra instance finds the
// files its own agents write. Every lookup without a home directory fails with
// kNoHomeDir.
#include <filesystem>
#include <string>

#include "base/result.h"

namespace brinvel::agent_config {

namespace stdfs = std::filesystem;

inline constexpr const char* kNoHomeDir = "无法获取用户主目录";

// The user's home directory or kNoHomeDir.
Result<stdfs::path> user_home_dir();

// ---- Gemini CLI
// GEMINI_HOME when set (taken unchanged), else ".gemini" in the home.
Result<stdfs::path> gemini_home_dir();
// ".gemini" in the home, whatever GEMINI_HOME says (the MCP server list's view).
Result<stdfs::path> gemini_home_dir_or_err();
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
inline constexpr const char* kPiRemoteAgentDir = "${PI_CODING_AGENT_DIR:-$HOME/.pi/agent}";
inline constexpr const char* kPiBridgeExtensionName = "brinvel-mcp-bridge.ts";
// kPiRemoteAgentDir + "/extensions/" + name, expanded by the remote shell.
std::string pi_remote_extension_path(const std::string& name);

// ---- Grok CLI
// GROK_HOME trimmed when not empty, else ".grok" in the home.
Result<stdfs::path> grok_home_dir();
Result<stdfs::path> grok_config_toml_path();
Result<stdfs::path> grok_auth_json_path();
inline constexpr const char* kGrokRemoteHome = "${GROK_HOME:-$HOME/.grok}";

// ---- Kimi Code
// KIMI_CODE_HOME trimmed when set and not blank, else ".kimi-code" in the home.
Result<stdfs::path> kimi_code_home_dir();
Result<stdfs::path> kimi_config_toml_path();
Result<stdfs::path> kimi_credentials_dir();
inline constexpr const char* kKimiRemoteHome = "${KIMI_CODE_HOME:-$HOME/.kimi-code}";

// ---- Codex (its own subsystem owns the files; the raw editors address them remotely)
inline constexpr const char* kCodexRemoteHome = "${CODEX_HOME:-$HOME/.codex}";

}  // namespace brinvel::agent_config
