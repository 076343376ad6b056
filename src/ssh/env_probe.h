#pragma once
// What a connected host offers the agents: who the user is, which
// distribution runs there, the PATH of the login shell and where each tool
// lives, found in one exec round trip. The result is also stored in the pool
// (the PATH and npm location later commands use).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ssh/pool.h"
#include "ssh/probe_output.h"

namespace brinvel::ssh {

// The base tools first, then `extra` (agents' executables) without repeats
// and without names the script could not carry safely.
std::vector<std::string> probe_executables(const std::vector<std::string>& extra);
std::string build_probe_script(const std::vector<std::string>& executables,
                               const std::map<std::string, std::string>& overrides);

Result<RemoteEnvReport> remote_env_probe(SshConnectionPool& pool, const std::string& host_id,
                                         const std::string& fingerprint, const std::string& verification,
                                         const std::map<std::string, std::string>& overrides,
                                         const std::vector<std::string>& agent_executables);

}  // namespace brinvel::ssh
