#pragma once
// Installation of the agents' command-line tools: npm packages (with a
// --force retry after leftover-file conflicts, a restore of a version npm
// removed, OpenCode's own updater), the vendors' install scripts, and the
// lists of published versions. Every step has a time limit; progress goes to
// the interface as events, one line each, with the step it marks
// (install_stage.h).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "providers/event_decls.h"
#include "providers/install/install_stage.h"
#include "providers/tool_store.h"
#include "shell/app_handle.h"
#include "providers/setting_decls.h"

namespace brinvel::providers {


// Limits of the steps that have none of their own.
inline constexpr std::uint64_t kNpmInstallSecs = 300;
inline constexpr std::uint64_t kNpmViewSecs = 60;
inline constexpr std::uint64_t kVersionProbeSecs = 15;

// What the user reads when an install step's program could not be run to its
// end: not started, waiting for it failed, or still running after
// `timeout_secs` (the limit the step was given).
FailureText run_failure_text(const AppError& failure, std::uint64_t timeout_secs);

std::optional<std::string> npm_package_for_tool(const std::string& tool_id);
std::optional<std::string> tool_executable_name(const std::string& tool_id);
bool has_retry_marker(const std::string& stderr_text);
// The code of npm's "npm error code X" line (older npm: "npm ERR! code X"),
// upper case; empty when it printed none.
std::string npm_code_of(const std::string& npm_output);
// Why npm failed, in one sentence a person can act on: no permission to
// write (with the path), a package or version the registry lacks, the
// registry unreachable, a full disk; else npm's last line.
std::string npm_cause_of(const std::string& npm_output);
// Drops pre-releases, platform builds and early series; newest first.
std::vector<std::string> filter_tool_versions(const std::string& tool_id, const std::vector<std::string>& versions);

// A "tool-install-progress" event, also written to the start-up log.
// The line may carry a failure's words (a step that could not be run).
void emit_install_progress(shell::AppHandle& app, std::optional<InstallStage> stage, const FailureText& message);
Result<std::string> detect_tool_version(const std::string& tool_id);
std::optional<std::string> locate_tool_executable(const std::string& name);

// `store` may be null: history rows are then dropped.
Result<std::string> install_tool_version(shell::AppHandle& app, ToolStore* store,
                                                      const std::string& tool_id, const std::string& version);
Result<std::vector<std::string>> list_tool_versions(const std::string& tool_id);

// npm's global prefix ("npm config get prefix" under the enhanced PATH), trimmed.
Result<std::string> npm_global_prefix();
inline constexpr std::uint64_t kNpmPrefixSecs = 120;

Result<std::string> install_claude_code(shell::AppHandle& app, const std::optional<std::string>& version);
Result<std::vector<std::string>> list_claude_versions();

struct ScriptInstaller {
  std::string tool_id;        // "grok", "antigravity"
  std::string label;          // "Grok Build CLI (grok)"
  const db::Setting<std::string>* setting;  // the setting that holds the vendor's HTTPS script address
  std::string history_package;
  std::string product;        // "Grok Build CLI": the result says it was installed
};
const ScriptInstaller& grok_installer();
const ScriptInstaller& antigravity_installer();
// The script installer of a tool; null for the tools npm installs.
const ScriptInstaller* script_installer_for(const std::string& tool_id);

// The script address the settings hold; a clear refusal naming the setting
// while it is unset or not an HTTPS address.
Result<std::string> script_install_url(const SettingsList& settings, const ScriptInstaller& installer);

// How the interface offers a tool's installation: script installers can be
// unusable until their address is set, and then say why.
struct ToolInstallerInfo {
  std::string tool_id;
  bool script = false;
  std::optional<std::string> setting_key;
  bool ready = true;
  std::optional<FailureText> message;
  static constexpr auto fields = std::make_tuple(
      field("tool_id", &ToolInstallerInfo::tool_id), field("script", &ToolInstallerInfo::script),
      field("setting_key", &ToolInstallerInfo::setting_key), field("ready", &ToolInstallerInfo::ready),
      field("message", &ToolInstallerInfo::message));
};
// `store` may be null: a script installer then counts as unconfigured.
ToolInstallerInfo tool_installer_info(ToolStore* store, const std::string& tool_id);

// Downloads the script over HTTPS only into a private file and runs it with
// bash once the download is complete. Refuses before anything runs while
// the script address is not set.
Result<std::string> install_with_script(shell::AppHandle& app, ToolStore* store,
                                                     const ScriptInstaller& installer);

}  // namespace brinvel::providers
