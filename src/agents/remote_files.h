#pragma once
// Agents' files on a host that no descriptor's variable moves, named once
// beside the descriptors' remote homes (agents/paths.h) for every script run
// there.

namespace brinvel::agents {

// .claude.json on a host: the home file. Claude Code reads its config
// directory's copy only when that directory exists, which an expression the
// host expands cannot test.
inline constexpr const char* kClaudeRemoteJson = "$HOME/.claude.json";

// Antigravity's configuration folder (its MCP list) on a host.
inline constexpr const char* kAntigravityRemoteConfigDir = "$HOME/.gemini/config";

}  // namespace brinvel::agents
