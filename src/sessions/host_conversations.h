#pragma once
// A host's Claude Code conversations read from a private copy of its
// "projects" folder by this machine's own listing and /clear linking, so
// that discovery on a host offers what it offers here for the same files.
#include <filesystem>
#include <string>

#include "base/result.h"
#include "sessions/remote.h"

namespace brinvel::sessions {

// The conversations of `copy` (laid out as Claude Code's "projects", files
// with the host's times), their files and folders named under
// `host_projects`, the host's own path of that folder.
Result<ScannedClaudeConversations> claude_conversations_of_copy(const std::filesystem::path& copy,
                                                                const std::string& host_projects);

}  // namespace brinvel::sessions
