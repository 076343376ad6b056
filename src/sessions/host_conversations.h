#pragma once
// A host's Claude Code conversations read from a private copy of its
// "projects" folder by this machine's own listing and /clear linking, so
// that discovery on a host offers what it offers here for the same files.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "sessions/remote.h"

namespace brinvel::sessions {

// The conversations of `copy` (laid out as Claude Code's "projects", files
// with the host's times), their files and folders named under
// `host_projects`, the host's own path of that folder.
Result<ScannedClaudeConversations> claude_conversations_of_copy(const std::filesystem::path& copy,
                                                                const std::string& host_projects);

// The conversations of `scanned` the session list does not hold yet, one a
// conversation as discovery offers it: a /clear chain as its newest
// transcript with its first one's title and start, left out when any of its
// transcripts is `known` (session ids).
std::vector<providers::CliSession> conversations_to_add(const ScannedClaudeConversations& scanned,
                                                        const std::set<std::string>& known);

}  // namespace brinvel::sessions
