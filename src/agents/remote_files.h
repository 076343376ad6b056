#pragma once
// Agents' files on a host that no descriptor's variable moves, named once
// beside the descriptors' remote homes (agents/paths.h) for every script run
// there.

#include <string>

namespace brinvel::agents {

// .claude.json on a host: the home file. Claude Code reads its config
// directory's copy only when that directory exists, which an expression the
// host expands cannot test.
inline constexpr const char* kClaudeRemoteJson = "$HOME/.claude.json";

// A `case` pattern of the host's shell matching the path of every file on a
// host that holds a secret: each agent's host_secret_files below its remote
// home, and .claude.json (an approved key, MCP servers' headers). The host
// expands it, so a path written in any form the host resolves alike matches.
std::string host_secret_file_pattern();

// Antigravity's configuration folder (its MCP list) on a host.
inline constexpr const char* kAntigravityRemoteConfigDir = "$HOME/.gemini/config";

}  // namespace brinvel::agents
