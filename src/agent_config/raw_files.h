#pragma once
// The raw text editors of agents' files: a read answers the file's text as it
// is, a write stores the edited text whole. Writes go through the atomic
// writer with a backup, and text that would not parse as the file's format
// (JSON for auth.json, TOML for config.toml) is refused, so a slip in the
// editor never leaves the agent with a file it cannot read. A blank text empties the file.
#include <optional>
#include <string>

#include "remote/shell.h"
#include "base/result.h"

namespace brinvel::agent_config {

enum class RawFile { OpenCodeAuth, KimiConfig, GrokConfig };

Result<std::string> read_raw_agent_file(RawFile file, const remote::RemoteShells* hosts,
                                        const std::optional<std::string>& workspace_id);
Status<> write_raw_agent_file(RawFile file, const remote::RemoteShells* hosts,
                              const std::optional<std::string>& workspace_id, const std::string& content);

}  // namespace brinvel::agent_config
