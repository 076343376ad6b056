#pragma once
// The shell of a remote host as every subsystem reaches it: one command at a
// time with its output, error text and exit status, and whole-file reads and
// writes built on it. The SSH subsystem registers a shell per connected host
// in `RemoteShells`; tests register a local `sh -c` stand-in.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/text.h"

namespace brinvel::remote {

struct RemoteExec {
  std::string out;
  std::string err;  // peer's words: the remote command's error output
  int status = -1;  // -1: no exit status arrived
};

class RemoteShell {
 public:
  virtual ~RemoteShell() = default;
  // Runs one command line on the host; `input` goes to its standard input.
  // Fails only when the command could not be run (connection, channel).
  virtual Result<RemoteExec> exec(const std::string& command, const std::optional<std::string>& input = {}) = 0;
  // The same within a time limit and an output ceiling (both streams
  // together, bytes), `input` on its standard input; a shell that cannot
  // bound a call runs it as exec does.
  virtual Result<RemoteExec> exec_bounded(const std::string& command, std::chrono::seconds limit,
                                          std::size_t max_output, const std::optional<std::string>& input = {}) {
    (void)limit;
    (void)max_output;
    return exec(command, input);
  }

  // The file's text (the path may start with $HOME); none while the file
  // does not exist.
  Result<std::optional<std::string>> read_file_if_present(const std::string& path);
  // The same for a file named by a shell word the caller built (a quoted path
  // or one of this program's own expressions); `label` names it in failures.
  Result<std::optional<std::string>> read_word_if_present(const std::string& word, const std::string& label);
  // The same, where a missing file fails with "远程文件不存在: {}".
  Result<std::string> read_file(const std::string& path);
  // Replaces the whole file with `text`, created 0600 (these files hold
  // tokens); an existing file keeps its mode, but a file declared to hold a
  // secret (agents::host_secret_file_pattern) ends 0600 whatever it was.
  Status<> write_file(const std::string& path, const std::string& text);
  Result<bool> file_exists(const std::string& path);
};

// One POSIX single-quoted shell word (its owner is base/text).
using text::shell_single_quote;
// "$HOME/x" stays expandable while the rest is quoted: "$HOME"'/x'.
std::string remote_path_word(const std::string& path);

// The host's expansion of a path expression such as an agent's remote home and a file below it.
Result<std::string> resolve_remote_path(RemoteShell& shell, const std::string& expression);

// A write's check before the temporary "$t" replaces its file: it holds the
// `bytes` bytes that were sent, else it is removed and the script exits with
// kShortWriteStatus, printing the count that arrived. A channel cut short or
// a start-up file that read standard input never replaces a file with less.
inline constexpr int kShortWriteStatus = 86;
std::string received_whole_check(std::size_t bytes);
// The failure of a write whose check found `said` (the count printed) bytes.
AppError short_write_error(const std::string& path, const std::string& said, std::size_t bytes);

// A script fragment (for a script that has set f to a file path) deleting all
// but the `keep` newest files named "$f<suffix>...".
std::string remote_retention_script(const std::string& suffix, int keep);

// The hosts whose shell is reachable, managed state.
class RemoteShells {
 public:
  void connect(const std::string& host_id, std::shared_ptr<RemoteShell> shell);
  void disconnect(const std::string& host_id);
  std::shared_ptr<RemoteShell> find(const std::string& host_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<RemoteShell>> hosts_;
};

// Where a host's programs are, as its environment probe found them: the PATH
// to export before an agent runs and the agents' own paths.
struct ToolEnv {
  std::string path;
  std::map<std::string, std::string> tool_paths;
};

// Told of each host whose shell comes or goes, besides `RemoteShells`: the
// session library reads a connected host's stores over its shell. The SSH
// subsystem tells it; the session library provides it (managed state), so
// neither includes the other.
class ShellListener {
 public:
  virtual ~ShellListener() = default;
  // `tool_env` answers where the host's agents are (none while the probe has not run).
  virtual void connected(const std::string& host_id, std::shared_ptr<RemoteShell> shell,
                         std::function<std::optional<ToolEnv>()> tool_env) = 0;
  virtual void disconnected(const std::string& host_id) = 0;
};

// "remote:<id>" gives the host id; anything else none.
std::optional<std::string> remote_host_of(const std::string& workspace_id);
// The host's shell, or "Remote host {id} 未连接".
Result<std::shared_ptr<RemoteShell>> remote_shell_for(const RemoteShells& hosts, const std::string& host_id);

}  // namespace brinvel::remote
