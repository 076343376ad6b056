#pragma once
// Preparing a connected host for the agents: Node.js and npm from the
// distribution's package manager, and one agent's command-line tool from npm
// or from its vendor's install script. Downloads are HTTPS only and complete
// before anything runs; each address is shown in the progress first. The
// installer's own lines mark the step they begin (the stages every installer
// of the program shares), the output streams to `progress` as it arrives
// with no stage, and an install that began ends with a "done" or "failed"
// line. Every install that ran drops the host's environment record, so the
// next use probes again.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "providers/install/install_stage.h"
#include "ssh/event_decls.h"
#include "ssh/pool.h"
#include "ssh/setting_decls.h"

namespace brinvel::ssh {

// Settings: the HTTPS address under which "/setup_<major>.x" (the Node.js
// setup script of the Debian and RHEL families) is found, and the npm
// registry of remote installs (none: the host's own npm configuration).
// Installs run long, but not for ever.
inline constexpr auto kInstallLimit = std::chrono::seconds(1800);

// A line of the installer's own with the step it marks, or a piece of the
// output of what runs on the host (no stage).
using InstallProgress = std::function<void(std::optional<providers::InstallStage>, const std::string&)>;

Result<std::string> install_remote_nodejs(SshConnectionPool& pool, const std::string& host_id,
                                          const std::string& distro_family, bool is_root,
                                          const std::optional<std::string>& major_version,
                                          const std::optional<std::string>& setup_base_url,
                                          const InstallProgress& progress);

// What the program knows of the tool before the host is asked.
struct RemoteToolSource {
  std::string tool_id;
  std::optional<std::string> version;
  // The npm package, none for the tools of a vendor's script.
  std::optional<std::string> npm_package;
  std::optional<std::string> npm_registry;
  // The vendor script's address for "grok" and "antigravity", or why there is none.
  std::function<Result<std::string>()> script_url;
  // The proxy variables for the host (an empty map when there are none).
  std::function<std::map<std::string, std::string>()> proxy_env;
  // Runs the environment probe, which stores the host's record in the pool.
  std::function<Status<>()> probe;
};
Result<std::string> install_remote_tool(SshConnectionPool& pool, const std::string& host_id,
                                        const RemoteToolSource& source, const InstallProgress& progress);

// Exposed for tests: the text checks and the shown forms.
bool is_valid_tool_version(const std::string& version);
// "host:port" of a proxy address ("(已配置)" when nothing is left).
std::string proxy_display(const std::string& url);
// The last 800 characters of an output, trimmed.
std::string output_tail(const std::string& output);
// One step of a Node.js install: a command line of its own, so the step it
// marks is known without reading the output; `program` is what the line
// that begins it names (the package manager).
struct NodejsStep {
  providers::InstallStage stage;
  std::string program;
  std::string command;
};
// The Node.js steps of a family in their order (none for a family not
// handled): the setup script (with what fetching it needs) where the family
// has one, then the package manager, which ends by asking node and npm for
// their versions.
std::vector<NodejsStep> nodejs_install_steps(const std::string& family, bool is_root, const std::string& url);

}  // namespace brinvel::ssh
