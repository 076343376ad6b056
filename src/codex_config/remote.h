#pragma once
// Codex's files on an SSH host, reached only through the host's shell: the
// home is the host's own expansion of CODEX_HOME, contents travel on the
// command's input, and a config.toml that does not parse is never rewritten.
#include <memory>
#include <optional>
#include <string>

#include "base/toml.h"

#include "agents/agent.h"
#include "remote/shell.h"
#include "base/result.h"

namespace brinvel::codex_config {

inline constexpr std::string_view kRemoteCodexHomeExpression = agents::kCodex.remote_home;

// The connected host's shell, or "Remote host {id} 未连接" (also for a null `hosts`).
Result<std::shared_ptr<remote::RemoteShell>> codex_host_shell(const remote::RemoteShells* hosts,
                                                                   const std::string& host);

// The host's Codex home and its two files, expanded on the host.
Result<std::string> remote_codex_home(remote::RemoteShell& shell);
Result<std::string> remote_codex_auth_json_path(remote::RemoteShell& shell);
Result<std::string> remote_codex_config_toml_path(remote::RemoteShell& shell);

// Runs "set -e; f=<quoted path>; <script>"; a non-zero exit gives "{label} (exit={}): {stderr}".
Result<std::string> run_remote_file_script(remote::RemoteShell& shell, const std::string& path,
                                           const std::string& script, const std::string& label);

// A file's text, none when the host has no such file.
Result<std::optional<std::string>> read_remote_text(remote::RemoteShell& shell, const std::string& path);

// The host's config.toml as a table: missing is empty, text that does not
// parse is refused so a rewrite never drops what the user had.
Result<toml::table> read_remote_codex_config(remote::RemoteShell& shell);
Status<> write_remote_codex_config(remote::RemoteShell& shell, const toml::table& t);
// Removes the workbench's model override from the host's config.toml.
Status<> clear_remote_codex_model_override(remote::RemoteShell& shell);

// Writes a login's auth.json on the host: the text must be JSON; the previous
// file is copied to "auth.json.bak.<nanoseconds>" first (three kept), the new
// one is created 0600.
Status<> write_remote_codex_login(remote::RemoteShell& shell, const std::string& credentials);

}  // namespace brinvel::codex_config
