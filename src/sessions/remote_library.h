#pragma once
// The session library of one SSH host, read through the host's shell: the
// host's Claude Code transcripts (listed, found, titled, read, deleted and
// added to the session list), and the agents' own stores scanned by small
// shell scripts that print marker-delimited digests. Every remote command
// has a time limit and an output ceiling, and a session id becomes part of a
// path only when it is one plain name.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_state.h"
#include "providers/session_commands.h"
#include "providers/title_rules.h"
#include "providers/types.h"
#include "remote/shell.h"
#include "sessions/remote.h"

namespace brinvel::sessions {

// Where the host's programs are, as its environment probe found them.
using RemoteToolEnv = remote::ToolEnv;

// The host's seams over `shell`; the library adds synced sessions to the
// program's database. `tool_env` answers where the host's agents are (none
// while the probe has not run).
RemoteHost shell_remote_host(std::shared_ptr<remote::RemoteShell> shell, std::string host_id,
                             std::shared_ptr<platform::AppState> state,
                             std::function<std::optional<RemoteToolEnv>()> tool_env = {});

// What connects a host's seams in `hosts` as its shell comes (and drops them as
// it goes), over `state`'s database; nothing once either is gone. The session
// library registers it as managed state for the SSH subsystem to tell.
std::shared_ptr<remote::ShellListener> library_shell_listener(std::weak_ptr<RemoteHosts> hosts,
                                                              std::weak_ptr<platform::AppState> state);

// Deletes every transcript "<id>.jsonl" under the host's projects folder. An id
// of anything but ASCII letters, digits and '-' is refused ("非法的会话 ID: {}")
// before anything is sent to the host.
Status<> delete_remote_session_file(remote::RemoteShell& shell, const std::string& session_id);
// The bytes of a file of one of the host's project folders; none while it does
// not exist. A name holding "..", or a file name holding "/", is refused
// ("非法的项目/文件名") before anything is sent to the host.
Result<std::optional<std::string>> read_remote_claude_project_file(remote::RemoteShell& shell,
                                                                   const std::string& project_dir,
                                                                   const std::string& file_name);

// The parsers of the scripts' output (exposed for tests).
// Records of the Codex scan ("===CXSESS==="); with a project, only its rollouts.
std::vector<providers::CliSession> parse_remote_codex_scan(const std::string& output,
                                                           const std::optional<std::string>& project);
// The listings of one project's sessions on the host, one reader per agent's
// script, each keeping what belongs to `project`.
std::vector<providers::CliSession> parse_remote_grok_listing(const std::string& output, const std::string& project);
// Pi's files come whole up to kPiListedWhole bytes and are read by Pi's own
// reader there; of a longer one only its header comes, and `read_whole` (when
// given) reads it whole by its id, so every row counts what the reader shows.
inline constexpr std::size_t kPiListedWhole = 1u << 20;
// What stands before the header of a longer one.
inline constexpr std::string_view kPiHeadOnly = "---HEADONLY---";
std::vector<providers::CliSession> parse_remote_pi_listing(
    const std::string& output, const std::string& project,
    const std::function<Result<providers::PiSessionInfo>(const std::string& id)>& read_whole = {});
std::vector<providers::CliSession> parse_remote_antigravity_listing(const std::string& output,
                                                                    const std::string& project);
std::vector<providers::CliSession> parse_remote_kimi_listing(const std::string& output, const std::string& project);
// "opencode export" outputs, one per "===OCSESS===" (one cut after its info member is still read).
std::vector<providers::CliSession> parse_remote_opencode_exports(const std::string& output);
// Kimi Code's index in a copy of the host's store, its folders moved into
// the copy: a line whose "sessionDir" lies under one of `host_roots` (the
// host's names of its Kimi home) names the same folder of `copy`; any other
// line, or one whose folder has an empty, "." or ".." name, is dropped.
Status<> map_kimi_index_into_copy(const std::filesystem::path& copy, const std::vector<std::string>& host_roots);
// The JSON object starting at the first "{", closed when a cut left it open
// after a member and its comma.
std::optional<Json> parse_truncated_json_object(std::string_view text);

}  // namespace brinvel::sessions
