#pragma once
// The session library of one SSH host, read through the host's shell: the
// host's Claude Code transcripts (listed, found, titled, read, deleted and
// added to the session list), and the agents' own stores scanned by small
// shell scripts that print marker-delimited digests. Every remote command
// has a time limit and an output ceiling, and a session id becomes part of a
// path only when it is one plain name.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_state.h"
#include "providers/session_commands.h"
#include "providers/types.h"
#include "remote/shell.h"
#include "sessions/remote.h"

namespace brinvel::sessions {

// Where the host's programs are, as its environment probe found them: the
// PATH to export before an agent runs and the agents' own paths.
struct RemoteToolEnv {
  std::string path;
  std::map<std::string, std::string> tool_paths;
};

// The host's seams over `shell`; the library adds synced sessions to the
// program's database. `tool_env` answers where the host's agents are (none
// while the probe has not run).
RemoteHost shell_remote_host(std::shared_ptr<remote::RemoteShell> shell, std::string host_id,
                             std::shared_ptr<platform::AppState> state,
                             std::function<std::optional<RemoteToolEnv>()> tool_env = {});

// The parsers of the scripts' output (exposed for tests).
// "<seconds>[.fraction] <project dir>/<session id>.jsonl" lines of the transcript listing.
std::vector<ClaudeSession> parse_claude_listing(const std::string& output);
// Records of the Claude Code scan ("===CCSESS===").
std::vector<providers::CliSession> parse_remote_claude_scan(const std::string& output);
// Records of the Codex scan ("===CXSESS==="); with a project, only its rollouts.
std::vector<providers::CliSession> parse_remote_codex_scan(const std::string& output,
                                                           const std::optional<std::string>& project);
// The listings of one project's sessions on the host, one reader per agent's
// script, each keeping what belongs to `project`.
std::vector<providers::CliSession> parse_remote_grok_listing(const std::string& output, const std::string& project);
std::vector<providers::CliSession> parse_remote_pi_listing(const std::string& output, const std::string& project);
std::vector<providers::CliSession> parse_remote_antigravity_listing(const std::string& output,
                                                                    const std::string& project);
std::vector<providers::CliSession> parse_remote_kimi_listing(const std::string& output, const std::string& project);
// "opencode export" outputs cut before their messages, one per "===OCSESS===".
std::vector<providers::CliSession> parse_remote_opencode_exports(const std::string& output);
// The JSON object starting at the first "{", closed when a cut left it open
// after a member and its comma.
std::optional<Json> parse_truncated_json_object(std::string_view text);

// The project path and title of a transcript's head, as the sync reads them.
struct TranscriptHead {
  std::optional<std::string> cwd;
  std::optional<std::string> title;
};
TranscriptHead read_transcript_head(std::string_view head);

}  // namespace brinvel::sessions
