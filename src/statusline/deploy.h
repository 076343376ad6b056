#pragma once
// The status-line script for Claude Code: the copy compiled into the program,
// its deployment into Claude Code's configuration directory (this machine or
// an SSH host), the `statusLine` entry of settings.json and the state of a
// deployment. A copy the user edited or declared his own is backed up before
// it is replaced, and another tool's status line is replaced only with force.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/paths.h"
#include "base/json.h"
#include "remote/shell.h"
#include "base/result.h"

namespace brinvel::statusline {

namespace stdfs = std::filesystem;

inline constexpr const char* kLogTarget = "brinvel_lib::services::statusline";
inline constexpr const char* kScriptName = "cc_quota_statusline.js";
// The script and Claude Code's settings.json on a host, below Claude Code's
// remote home (expressions the host expands); the chat's hooks editor edits
// the same settings file.
inline const std::string kRemoteScriptPath = agents::remote_path(agents::kClaude, "extensions/cc_quota_statusline.js");
inline const std::string kRemoteSettingsPath = agents::remote_path(agents::kClaude, "settings.json");

std::string_view builtin_script();
std::string builtin_version();

// The text between `const STATUSLINE_VERSION = "` and the next quote.
std::optional<std::string> parse_statusline_version(std::string_view text);
// "2.5" reads as 2.5.0; unreadable pieces count 0.
std::array<std::uint32_t, 3> parse_version_triple(std::string_view text);
// Backslashes as "/", no trailing "/", lower case.
std::string normalize_command_path(std::string_view path);

struct DeployMeta {
  std::string version;
  std::string sha256;
  std::int64_t deployedAt = 0;
  bool userManaged = false;
  static constexpr auto fields =
      std::make_tuple(field("version", &DeployMeta::version), field("sha256", &DeployMeta::sha256),
                      field("deployedAt", &DeployMeta::deployedAt), field("userManaged", &DeployMeta::userManaged));
};

struct StatusLineStatus {
  std::string mode = "none";
  bool enabled = false;
  std::optional<std::string> command;
  bool script_deployed = false;
  std::string script_path;
  std::string settings_path;
  std::string bundled_version;
  std::optional<std::string> deployed_version;
  bool drift_detected = false;
  bool user_managed = false;
  bool update_available = false;
  bool command_path_managed = true;
  static constexpr auto fields = std::make_tuple(
      field("mode", &StatusLineStatus::mode), field("enabled", &StatusLineStatus::enabled),
      field("command", &StatusLineStatus::command), field("script_deployed", &StatusLineStatus::script_deployed),
      field("script_path", &StatusLineStatus::script_path), field("settings_path", &StatusLineStatus::settings_path),
      field("bundled_version", &StatusLineStatus::bundled_version),
      field("deployed_version", &StatusLineStatus::deployed_version),
      field("drift_detected", &StatusLineStatus::drift_detected),
      field("user_managed", &StatusLineStatus::user_managed),
      field("update_available", &StatusLineStatus::update_available),
      field("command_path_managed", &StatusLineStatus::command_path_managed));
};

// Where the files are on this machine, under Claude Code's configuration directory.
struct LocalPaths {
  stdfs::path config_dir, extensions, script, meta, user_backup, settings;
};
Result<LocalPaths> local_paths();

// Never fails: a missing or unreadable fingerprint is the empty one.
DeployMeta read_deploy_meta(const LocalPaths& p);
Status<> write_deploy_meta(const LocalPaths& p, const DeployMeta& meta);

struct Inspection {
  std::optional<std::string> deployed_version;
  bool drift = false;
  bool user_managed = false;
  bool update_available = false;
};
Inspection inspect_deployed_script(const LocalPaths& p);

// "none", "builtin" or "third_party" for the statusLine command.
std::string statusline_mode_of(const std::optional<std::string>& command);

Result<StatusLineStatus> local_statusline_status();
Result<StatusLineStatus> remote_statusline_status(remote::RemoteShell& shell);
Status<> deploy_statusline_script();
Status<> deploy_remote_statusline_script(remote::RemoteShell& shell);

using OptWs = std::optional<std::string>;
Result<StatusLineStatus> setup_statusline(const remote::RemoteShells& hosts, bool enabled, bool force,
                                          const OptWs& workspace_id);
Result<StatusLineStatus> update_statusline_script(const remote::RemoteShells& hosts, const OptWs& workspace_id);
Result<StatusLineStatus> get_statusline_status(const remote::RemoteShells& hosts, const OptWs& workspace_id);
Result<StatusLineStatus> set_statusline_user_managed(bool user_managed, const OptWs& workspace_id);

// Once at start-up: replaces an outdated, unedited deployed copy. Only logs.
void refresh_statusline_on_startup();

}  // namespace brinvel::statusline
