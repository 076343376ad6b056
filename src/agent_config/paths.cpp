/*
 * Resolves the places where the agents keep their settings, logins and extensions. Each agent has
 * one function for its base directory, which prefers an environment variable to the home
 * directory, and the file functions append a name to it, so an override moves that agent's files
 * together. Apart from ensure_gemini_dir, nothing here touches the disk: a returned path need not
 * exist.
 */
#include "agent_config/paths.h"

#include <optional>

#include "base/env.h"
#include "base/process.h"
#include "base/text.h"

namespace brinvel::agent_config {

namespace {

// The variable trimmed, when it is set and holds more than blanks.
std::optional<std::string> nonblank_env(const char* name) {
  // "  /opt/grok " gives "/opt/grok", while "   " counts as not set and lets the caller fall back
  // to the home directory.
  auto v = process::effective_env(name);
  if (!v) return std::nullopt;
  auto t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Merely a test: callers go on to use the value as it was set, unlike those of nonblank_env.
bool is_blank(const std::optional<std::string>& v) { return !v || text::trim(*v).empty(); }

}  // namespace

Result<stdfs::path> user_home_dir() {
  auto home = env::home_dir();
  if (!home) return err(kNoHomeDir);
  return *home;
}

Result<stdfs::path> gemini_home_dir() {
  // The home directory is looked up only after this, so an override works even where no home can
  // be found.
  if (auto v = process::effective_env("GEMINI_HOME")) return stdfs::path(*v);
  TRY_ASSIGN(auto home, user_home_dir());
  return home / ".gemini";
}

Result<stdfs::path> gemini_home_dir_or_err() {
  TRY_ASSIGN(auto home, user_home_dir());
  return home / ".gemini";
}

Result<stdfs::path> gemini_settings_path() {
  TRY_ASSIGN(auto dir, gemini_home_dir());
  return dir / "settings.json";
}

// Can be called repeatedly, since an existing directory is no error.
Result<stdfs::path> ensure_gemini_dir() {
  TRY_ASSIGN(auto dir, gemini_home_dir());
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return err("创建 .gemini 目录失败: " + ec.message());
  return dir;
}

Result<stdfs::path> gemini_application_default_credentials_path() {
  stdfs::path config;
  auto xdg = process::effective_env("XDG_CONFIG_HOME");
  // A relative value is passed over here, while opencode_config_path accepts it. With
  // XDG_CONFIG_HOME set to "conf", this file is sought under ".config" in the home, but OpenCode's
  // under "conf/opencode".
  if (xdg && stdfs::path(*xdg).is_absolute()) {
    config = *xdg;
  } else {
    TRY_ASSIGN(auto home, user_home_dir());
    config = home / ".config";
  }
  return config / "gcloud" / "application_default_credentials.json";
}

Result<stdfs::path> opencode_data_dir() {
  if (auto v = process::effective_env("XDG_DATA_HOME")) return stdfs::path(*v) / "opencode";
  TRY_ASSIGN(auto home, user_home_dir());
  return home / ".local" / "share" / "opencode";
}

Result<stdfs::path> opencode_auth_json_path() {
  TRY_ASSIGN(auto dir, opencode_data_dir());
  return dir / "auth.json";
}

Result<stdfs::path> opencode_config_path() {
  auto xdg = process::effective_env("XDG_CONFIG_HOME");
  if (!is_blank(xdg)) return stdfs::path(*xdg) / "opencode" / "opencode.json";
  TRY_ASSIGN(auto home, user_home_dir());
  return home / ".config" / "opencode" / "opencode.json";
}

Result<stdfs::path> pi_agent_dir() {
  auto v = process::effective_env("PI_CODING_AGENT_DIR");
  if (!is_blank(v)) return stdfs::path(*v);
  TRY_ASSIGN(auto home, user_home_dir());
  return home / ".pi" / "agent";
}

Result<stdfs::path> pi_auth_json_path() {
  TRY_ASSIGN(auto dir, pi_agent_dir());
  return dir / "auth.json";
}

Result<stdfs::path> pi_models_json_path() {
  TRY_ASSIGN(auto dir, pi_agent_dir());
  return dir / "models.json";
}

Result<stdfs::path> pi_new_login_backup_path() {
  TRY_ASSIGN(auto dir, pi_agent_dir());
  return dir / "auth.json.adding-new";
}

Result<stdfs::path> pi_mcp_servers_path() {
  TRY_ASSIGN(auto dir, pi_agent_dir());
  return dir / "pi-mcp-servers.json";
}

Result<stdfs::path> pi_bridge_config_path() {
  TRY_ASSIGN(auto dir, pi_agent_dir());
  return dir / "brinvel-mcp-bridge.json";
}

Result<stdfs::path> pi_mcp_bridge_extension_path() {
  TRY_ASSIGN(auto dir, pi_agent_dir());
  return dir / "extensions" / kPiBridgeExtensionName;
}

// Returns shell text, not a path: "x.ts" gives
// "${PI_CODING_AGENT_DIR:-$HOME/.pi/agent}/extensions/x.ts". Single quotes around it in a remote
// command would stop the expansion.
std::string pi_remote_extension_path(const std::string& name) {
  return std::string(kPiRemoteAgentDir) + "/extensions/" + name;
}

Result<stdfs::path> grok_home_dir() {
  if (auto v = nonblank_env("GROK_HOME")) return stdfs::path(*v);
  TRY_ASSIGN(auto home, user_home_dir());
  return home / ".grok";
}

Result<stdfs::path> grok_config_toml_path() {
  TRY_ASSIGN(auto dir, grok_home_dir());
  return dir / "config.toml";
}

Result<stdfs::path> grok_auth_json_path() {
  TRY_ASSIGN(auto dir, grok_home_dir());
  return dir / "auth.json";
}

// Goes through nonblank_env, so the config file and the credentials directory below share the same
// trimmed override.
Result<stdfs::path> kimi_code_home_dir() {
  if (auto v = nonblank_env("KIMI_CODE_HOME")) return stdfs::path(*v);
  TRY_ASSIGN(auto home, user_home_dir());
  return home / ".kimi-code";
}

Result<stdfs::path> kimi_config_toml_path() {
  TRY_ASSIGN(auto dir, kimi_code_home_dir());
  return dir / "config.toml";
}

Result<stdfs::path> kimi_credentials_dir() {
  TRY_ASSIGN(auto dir, kimi_code_home_dir());
  return dir / "credentials";
}

}  // namespace brinvel::agent_config
