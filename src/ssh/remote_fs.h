#pragma once
// A connected host's files through its shell, without SFTP: test for and
// create directories, create, rename and delete entries, read an image as a
// data URL. Each call runs one command line on its own exec channel, within a
// time limit and an output ceiling; paths reach the shell as single quoted
// words ("~" and "~/..." stay the home directory where a directory is named),
// after "--" where a tool could read them as options.
#include <string>

#include "base/result.h"
#include "ssh/pool.h"

namespace brinvel::ssh {

Result<bool> check_remote_directory_exists(SshConnectionPool& pool, const std::string& host_id,
                                           const std::string& path);
// The absolute path of the directory `name` (nested when it holds "/") under `parent`.
Result<std::string> create_remote_directory(SshConnectionPool& pool, const std::string& host_id,
                                            const std::string& parent, const std::string& name);
// An empty new file; an entry of that name already there is refused by the shell.
Result<std::string> create_remote_file(SshConnectionPool& pool, const std::string& host_id, const std::string& parent,
                                       const std::string& name);
// The entry renamed in its own directory; an existing target is never replaced.
Result<std::string> rename_remote_path(SshConnectionPool& pool, const std::string& host_id, const std::string& path,
                                       const std::string& new_name);
// A listing shows the bytes of a name that are not UTF-8 as U+FFFD, so the
// name it shows is not the one on the host and cannot be acted on: a path
// holding U+FFFD that names nothing there is refused in words saying so.
// Every row that names a path on a host asks this first.
Status<> host_path_actable(SshConnectionPool& pool, const std::string& host_id, const std::string& path);
// Removes the entry with its content; the root and the home directory are
// refused, and an entry still there afterwards is a failure.
Status<> delete_remote_path(SshConnectionPool& pool, const std::string& host_id, const std::string& path);
// "data:<type>;base64,..." of an image file (at most 8 MiB), typed by its
// extension as the local previews are (base/image_types.h).
Result<std::string> read_remote_file_as_data_url(SshConnectionPool& pool, const std::string& host_id,
                                                 const std::string& path);
// The extension a data URL is typed by: after the last "." of the last
// component, when something comes before that dot.
std::string data_url_extension(const std::string& path);
// "mkdir -p" of a path ("~" and "~/..." in the home directory).
Status<> ensure_remote_directory(SshConnectionPool& pool, const std::string& host_id, const std::string& path);

// The path joined to its parent: "<parent without trailing slashes>/<name>".
std::string join_remote_path(const std::string& parent, const std::string& name);
// The directory holding a path (trailing slashes removed first); "/" at the top.
std::string remote_parent_of(const std::string& path);

}  // namespace brinvel::ssh
