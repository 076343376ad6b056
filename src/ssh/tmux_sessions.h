#pragma once
// The tmux sessions that remote terminals leave on a host: test, list and
// kill them, and kill the program's whole tmux server. Each runs one tmux
// command line on its own exec channel; nothing is kept locally.
#include <string>
#include <vector>

#include "base/result.h"
#include "ssh/pool.h"
#include "ssh/probe_output.h"

namespace brinvel::ssh {

// "-L orvane " for the program's own server, empty for the account's default one.
// Every session on the program's own server was started by its terminals
// (under any name they were given): those are listed and killed by name. On
// the default server only the names with the program's prefix are.
std::string tmux_socket_args(bool legacy);
// A session name as one quoted word, its single quotes removed.
std::string tmux_session_word(const std::string& name);

Result<bool> check_remote_tmux_session_exists(SshConnectionPool& pool, const std::string& host_id,
                                              const std::string& session_name);
Result<std::vector<std::string>> list_remote_tmux_sessions(SshConnectionPool& pool, const std::string& host_id,
                                                           bool legacy);
Status<> kill_remote_tmux_session(SshConnectionPool& pool, const std::string& host_id,
                                  const std::string& session_name, bool legacy);
Status<> kill_remote_tmux_server(SshConnectionPool& pool, const std::string& host_id);

}  // namespace brinvel::ssh
