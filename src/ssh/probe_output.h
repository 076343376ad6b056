#pragma once
// The records of a remote environment and the reading of the probe script's
// marker lines (outside input: whatever the remote shell printed).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace brinvel::ssh {

// The environment later commands on the host use (PATH, npm, tools).
struct RemoteConnectParams {
  std::string login_shell;
  std::string resolved_path;
  std::optional<std::string> npm_prefix;
  std::optional<std::string> npm_bin;
  std::map<std::string, std::string> tool_paths;
};

struct ToolDetection {
  std::string tool;
  bool installed = false;
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::optional<std::string> source;
  static constexpr auto fields =
      std::make_tuple(field("tool", &ToolDetection::tool), field("installed", &ToolDetection::installed),
                      field("path", &ToolDetection::path), field("version", &ToolDetection::version),
                      field("source", &ToolDetection::source));
};

struct RemoteEnvReport {
  std::string homeDir;
  std::string shell;
  std::string fingerprint;
  std::string fingerprintVerification;
  std::vector<ToolDetection> tools;
  std::optional<std::string> distroId;
  std::optional<std::string> distroFamily;
  bool isRoot = false;
  std::string resolvedPath;
  std::string loginShell;
  std::string shellProbeMode;
  std::optional<std::string> npmPrefix;
  static constexpr auto fields = std::make_tuple(
      field("homeDir", &RemoteEnvReport::homeDir), field("shell", &RemoteEnvReport::shell),
      field("fingerprint", &RemoteEnvReport::fingerprint),
      field("fingerprintVerification", &RemoteEnvReport::fingerprintVerification),
      field("tools", &RemoteEnvReport::tools), field("distroId", &RemoteEnvReport::distroId),
      field("distroFamily", &RemoteEnvReport::distroFamily), field("isRoot", &RemoteEnvReport::isRoot),
      field("resolvedPath", &RemoteEnvReport::resolvedPath), field("loginShell", &RemoteEnvReport::loginShell),
      field("shellProbeMode", &RemoteEnvReport::shellProbeMode), field("npmPrefix", &RemoteEnvReport::npmPrefix));
};

struct ProbeResult {
  RemoteEnvReport report;
  RemoteConnectParams params;
  std::string shell_path;  // empty when no login-shell mode gave one
};
ProbeResult parse_probe_output(const std::string& output, const std::vector<std::string>& executables);
// The version word of a `--version` line ("claude 1.0.43 (Claude Code)" -> "1.0.43").
std::string extract_version(const std::string& text);
std::string resolve_path(const std::string& probe_path, const std::string& shell_path,
                         const std::vector<std::string>& dirs);
// The tmux session names among the lines "tmux ls -F" printed on a host,
// trimmed, in order: all of them from the program's own server, the prefixed
// ones from the default server (legacy).
std::vector<std::string> parse_tmux_session_names(const std::string& output, bool legacy);

}  // namespace brinvel::ssh
