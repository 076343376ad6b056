#include "agents/paths.h"
#include "agents/remote_files.h"

#include <optional>

#include "base/env.h"
#include "base/process.h"
#include "base/text.h"

namespace brinvel::agents {

namespace {

bool is_blank(const std::optional<std::string>& v) { return !v || text::trim(*v).empty(); }

bool present(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

}  // namespace

std::string remote_path(const Agent& agent, std::string_view rel) {
  return std::string(agent.remote_home) + "/" + std::string(rel);
}

std::string host_secret_file_pattern() {
  // Double quotes keep the expansion one word and its text literal; a "*"
  // stays outside them to match.
  auto alternative = [](std::string_view home, std::string_view rel) {
    const auto star = rel.find('*');
    std::string quoted = std::string(home) + (home.empty() ? "" : "/") + std::string(rel.substr(0, star));
    return "\"" + quoted + "\"" + (star == std::string_view::npos ? std::string() : std::string(rel.substr(star)));
  };
  std::string pattern = alternative("", kClaudeRemoteJson);
  for (const Agent* a : kAll)
    for (auto rel : a->host_secret_files) pattern += "|" + alternative(a->remote_home, rel);
  return pattern;
}

stdfs::path instance_home(const Agent& agent, const stdfs::path& home, std::uint32_t instance) {
  std::string rel(agent.instance_home);
  if (auto at = rel.find("{n}"); at != std::string::npos) rel.replace(at, 3, std::to_string(instance));
  return home / rel;
}

ProgramLookup find_program(const Agent& agent, const std::optional<std::string>& custom,
                           const std::string& search_path) {
  ProgramLookup out;
  if (custom && !custom->empty()) {
    if (present(*custom)) {
      out.program = stdfs::path(*custom);
      return out;
    }
    out.custom_missing = true;
  }
  out.program = process::find_in_path(std::string(agent.executable), search_path);
  return out;
}

Result<stdfs::path> user_home_dir() {
  auto home = env::home_dir();
  if (!home) return err(kNoHomeDir);
  return *home;
}

std::optional<stdfs::path> home_from_variable(const Agent& agent) {
  if (!agent.home_var) return std::nullopt;
  auto v = process::effective_env(agent.home_var);
  if (is_blank(v)) return std::nullopt;
  switch (agent.rule) {
    case HomeRule::NonBlank:
      return stdfs::path(*v);
    case HomeRule::NonBlankTrimmed:
      return stdfs::path(std::string(text::trim(*v)));
  }
  return std::nullopt;
}

Result<stdfs::path> home(const Agent& agent) {
  if (auto dir = home_from_variable(agent)) return *dir;
  TRY_ASSIGN(auto dir, user_home_dir());
  return dir / agent.default_home;
}

Result<stdfs::path> claude_config_dir() { return home(kClaude); }

Result<stdfs::path> claude_json_path() {
  if (auto dir = process::effective_env(kClaude.home_var); dir && present(*dir))
    return stdfs::path(*dir) / ".claude.json";
  TRY_ASSIGN(auto dir, user_home_dir());
  return dir / ".claude.json";
}

Result<stdfs::path> codex_home_dir() { return home(kCodex); }

Result<stdfs::path> gemini_home_dir() { return home(kGemini); }

Result<stdfs::path> gemini_settings_path() {
  TRY_ASSIGN(auto dir, gemini_home_dir());
  return dir / "settings.json";
}

Result<stdfs::path> ensure_gemini_dir() {
  TRY_ASSIGN(auto dir, gemini_home_dir());
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return err("创建 .gemini 目录失败: " + AppError::io_message(ec));
  return dir;
}

Result<stdfs::path> gemini_application_default_credentials_path() {
  stdfs::path config;
  auto xdg = process::effective_env("XDG_CONFIG_HOME");
  if (xdg && stdfs::path(*xdg).is_absolute()) {
    config = *xdg;
  } else {
    TRY_ASSIGN(auto home, user_home_dir());
    config = home / ".config";
  }
  return config / "gcloud" / "application_default_credentials.json";
}

Result<stdfs::path> opencode_data_dir() {
  TRY_ASSIGN(auto data, home(kOpenCodeData));
  return data / "opencode";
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

Result<stdfs::path> pi_agent_dir() { return home(kPi); }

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

std::string pi_remote_extension_path(const std::string& name) {
  return std::string(kPiRemoteAgentDir) + "/extensions/" + name;
}

Result<stdfs::path> grok_home_dir() { return home(kGrok); }

std::optional<stdfs::path> grok_installed_program() {
  auto dir = user_home_dir();
  if (!dir.ok()) return std::nullopt;
  auto p = *dir / ".grok" / "bin" / "grok";
  if (!present(p)) return std::nullopt;
  return p;
}

Result<stdfs::path> grok_config_toml_path() {
  TRY_ASSIGN(auto dir, grok_home_dir());
  return dir / "config.toml";
}

Result<stdfs::path> grok_auth_json_path() {
  TRY_ASSIGN(auto dir, grok_home_dir());
  return dir / "auth.json";
}

Result<stdfs::path> kimi_code_home_dir() { return home(kKimiCode); }

Result<stdfs::path> kimi_config_toml_path() {
  TRY_ASSIGN(auto dir, kimi_code_home_dir());
  return dir / "config.toml";
}

Result<stdfs::path> kimi_credentials_dir() {
  TRY_ASSIGN(auto dir, kimi_code_home_dir());
  return dir / "credentials";
}

}  // namespace brinvel::agents
