#pragma once
// Browsing and changing a host's files over SFTP: every command opens its own
// SFTP session on a session channel of the host's pooled connection, does its
// one piece of work and closes it again (nothing is cached between commands).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace brinvel::ssh {

class SshConnectionPool;

struct SftpEntry {
  std::string name;
  std::string path;
  bool isDir = false;
  bool isSymlink = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> mtime;
  std::optional<std::string> permissions;
  static constexpr auto fields = std::make_tuple(
      field("name", &SftpEntry::name), field("path", &SftpEntry::path), field("isDir", &SftpEntry::isDir),
      field("isSymlink", &SftpEntry::isSymlink), field("size", &SftpEntry::size), field("mtime", &SftpEntry::mtime),
      field("permissions", &SftpEntry::permissions));
};

struct SftpListing {
  std::string cwd;
  std::optional<std::string> parent;
  std::vector<SftpEntry> entries;
  static constexpr auto fields = std::make_tuple(field("cwd", &SftpListing::cwd), field("parent", &SftpListing::parent),
                                                 field("entries", &SftpListing::entries));
};

// The pure rules of the commands (shared with the transfers).
// "" and "~" give "."; "~/x" gives "x"; anything else is sent as it is.
std::string sftp_list_target(const std::string& trimmed_path);
// The directory above `cwd` (trailing "/" ignored); none for "/".
std::optional<std::string> sftp_parent_of(const std::string& cwd);
// "/" + name under "/", else cwd without trailing "/" + "/" + name.
std::string sftp_child_path(const std::string& cwd, const std::string& name);
// "drwxr-xr-x" style, from the file-type and the nine permission bits.
std::string sftp_mode_text(std::uint32_t permissions);
// Directories first, then by lower-cased name; equal names keep their order.
void sftp_sort_entries(std::vector<SftpEntry>& entries);
// 1 to 4 octal digits after trimming, else the format error quoting `mode` as received.
Result<std::uint32_t> sftp_parse_mode(const std::string& mode);
// The path `path` gets when renamed to `new_name` in its own directory.
std::string sftp_renamed_path(const std::string& path, const std::string& new_name);

Result<SftpListing> sftp_list_dir(SshConnectionPool& pool, const std::string& host_id, const std::string& path);
Status<> sftp_remove_file(SshConnectionPool& pool, const std::string& host_id, const std::string& path);
Status<> sftp_chmod(SshConnectionPool& pool, const std::string& host_id, const std::string& path,
                    const std::string& mode);
Result<std::string> sftp_rename(SshConnectionPool& pool, const std::string& host_id, const std::string& path,
                                const std::string& new_name);
Result<std::string> sftp_make_dir(SshConnectionPool& pool, const std::string& host_id, const std::string& parent_path,
                                  const std::string& name);

}  // namespace brinvel::ssh
