#pragma once
// Project folders on an SSH host: the remote shell lists a directory; paths
// are quoted so that only a leading "~" becomes "$HOME" on the host and
// nothing else in them is expanded.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "remote/shell.h"

namespace brinvel::workspace {

// "~" and "" as "$HOME", "~/rest" as "$HOME"/'rest', anything else as one
// single-quoted word (the path is trimmed first).
std::string quote_remote_path(const std::string& path);

struct RemoteDirEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  // The host's name is not UTF-8: `name` and `path` show it with U+FFFD and
  // name nothing there, so no row can act on them.
  bool not_utf8 = false;
};
struct RemoteDirListing {
  std::string cwd;
  std::optional<std::string> parent;
  std::vector<RemoteDirEntry> entries;
};
Json to_json(const RemoteDirListing& l);

// The listing from the output of the listing command (exposed for tests).
Result<RemoteDirListing> parse_remote_listing(const std::string& out);
Result<RemoteDirListing> list_remote_directory(const remote::RemoteShells& hosts, const std::string& host_id,
                                               const std::string& path);

}  // namespace brinvel::workspace
