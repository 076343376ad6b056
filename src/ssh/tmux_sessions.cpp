/*
 * Builds tmux command lines and runs them on a connected host, turning exit status or output into
 * a result. Every operation first checks the connection, then goes through one helper that sets
 * the limits on time and output. The legacy flag selects the server through the socket arguments,
 * and for a kill it also demands the name prefix.
 */
#include "ssh/tmux_sessions.h"

#include "base/text.h"
#include "ssh/remote_pty.h"

namespace brinvel::ssh {

namespace {

constexpr const char* kTmuxNotConnected = "远程主机未连接";

// tmux answers at once; the ceiling keeps a misbehaving host from filling memory.
Result<ChannelRun> run_tmux(SshConnectionPool& pool, const std::string& host_id, const std::string& line) {
  RunOptions o;
  o.combined = true;
  o.limit = std::chrono::seconds(30);
  o.max_output = 1 << 20;
  return pool.run(host_id, line, o);
}

bool prefixed(std::string_view name) { return name.rfind(kTmuxPrefix, 0) == 0; }

}  // namespace

std::string tmux_socket_args(bool legacy) { return legacy ? std::string() : "-L " + std::string(kTmuxSocket) + " "; }

// Inside single quotes the shell takes characters such as $ and ; literally, and only another
// quote could end the word early. So it's becomes 'its'.
std::string tmux_session_word(const std::string& name) {
  std::string bare;
  for (char c : name)
    if (c != '\'') bare += c;
  return "'" + bare + "'";
}

Result<bool> check_remote_tmux_session_exists(SshConnectionPool& pool, const std::string& host_id,
                                              const std::string& session_name) {
  if (!pool.is_connected(host_id)) return false;
  TRY_ASSIGN(auto r, run_tmux(pool, host_id,
                              "tmux " + tmux_socket_args(false) + "has-session -t " +
                                  tmux_session_word(session_name) + " 2>/dev/null"));
  // A run that ended without an exit status counts as no session.
  return r.status && *r.status == 0;
}

Result<std::vector<std::string>> list_remote_tmux_sessions(SshConnectionPool& pool, const std::string& host_id,
                                                           bool legacy) {
  if (!pool.is_connected(host_id)) return err(kTmuxNotConnected);
  // Error text is discarded because the output is parsed as session names. With || true, a host
  // without a running tmux server yields an empty list.
  TRY_ASSIGN(auto r, run_tmux(pool, host_id,
                              "tmux " + tmux_socket_args(legacy) + "ls -F '#{session_name}' 2>/dev/null || true"));
  return parse_tmux_session_names(r.out, legacy);
}

Status<> kill_remote_tmux_session(SshConnectionPool& pool, const std::string& host_id,
                                  const std::string& session_name, bool legacy) {
  // The program's own server holds only the sessions its terminals started,
  // whatever their names; the account's default server holds the user's own.
  if (legacy && !prefixed(session_name)) return err("仅允许清理 'orvane-' 前缀的 session（避免误伤）");
  if (!pool.is_connected(host_id)) return err(kTmuxNotConnected);
  // Error output is kept here, since it becomes part of the failure message below.
  TRY_ASSIGN(auto r, run_tmux(pool, host_id,
                              "tmux " + tmux_socket_args(legacy) + "kill-session -t " +
                                  tmux_session_word(session_name)));
  if (r.status && *r.status == 0) return ok_unit();
  return err("kill-session 失败:\n" + r.out);
}

Status<> kill_remote_tmux_server(SshConnectionPool& pool, const std::string& host_id) {
  if (!pool.is_connected(host_id)) return err(kTmuxNotConnected);
  // A server that is not running counts as killed; only a failure to run the command is returned.
  TRY(run_tmux(pool, host_id, "tmux " + tmux_socket_args(false) + "kill-server 2>/dev/null || true"));
  return ok_unit();
}

}  // namespace brinvel::ssh
