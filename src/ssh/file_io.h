#pragma once
// Shell commands and small whole files on a connected host, over exec
// channels of the pooled connection. Contents travel as channel data in
// base64, never inside the command line.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "ssh/pool.h"

namespace brinvel::ssh {

// The longest command a caller may give: its fenced line (the base64 of it and
// of the fence's own script, ssh/output_fence.h) stays within kMaxFencedLine.
inline constexpr std::size_t kMaxCommandBytes = 95 * 1024;
inline constexpr std::size_t kMaxFileBytes = 8388608;
// The read script's exit status when the file is not there.
inline constexpr int kMissingFileStatus = 2;
// Its exit status when the file is larger than kMaxFileBytes (it prints the size).
inline constexpr int kTooLargeFileStatus = 3;

struct RemoteExecOutput {
  std::string stdout_text;
  std::string stderr_text;
  int exit_status = -1;  // -1: the channel ended without one
};

struct RemoteCombinedOutput {
  std::string output;
  std::optional<int> exit_code;
};

// A user's path as one shell word; a leading "~/" or "$HOME/" (or the bare
// home) stays expandable, everything else is literal.
std::string quote_remote_shell_path(const std::string& path);
// The first three lines of a text, each without its trailing "\r".
std::string first_lines(const std::string& text, std::size_t count = 3);

Result<RemoteExecOutput> ssh_exec_collect(SshConnectionPool& pool, const std::string& host_id,
                                          const std::string& command);
Result<RemoteExecOutput> ssh_exec_in_dir(SshConnectionPool& pool, const std::string& host_id,
                                         const std::string& directory, const std::string& command);
// With `export_path`, the PATH the environment probe found is exported first.
// `progress` gets the output as it arrives, cut only between characters.
Result<RemoteCombinedOutput> ssh_exec_combined(SshConnectionPool& pool, const std::string& host_id,
                                               const std::string& command, bool export_path,
                                               std::chrono::seconds limit = std::chrono::seconds(600),
                                               const std::function<void(const std::string&)>& progress = {});
Result<bool> ssh_remote_file_exists(SshConnectionPool& pool, const std::string& host_id, const std::string& path);
Result<std::string> ssh_read_remote_file_bytes(SshConnectionPool& pool, const std::string& host_id,
                                               const std::string& path);
Result<std::string> ssh_read_remote_file(SshConnectionPool& pool, const std::string& host_id,
                                         const std::string& path);
Status<> ssh_write_remote_file(SshConnectionPool& pool, const std::string& host_id, const std::string& path,
                               const std::string& content);

// The read script's verdict on what came back (exposed for tests): the file
// is the base64 of `output` alone; a failure quotes `errors` (standard error)
// when there is any.
Result<std::string> decode_read_output(const std::string& path, const std::string& output,
                                       std::optional<int> status, const std::string& errors = {});

}  // namespace brinvel::ssh
