// libFuzzer target for a host's directory listing (the NUL-separated output
// of the listing command, whatever the remote shell printed): it is refused
// with a reason or read to a folder whose entries are single names (no "/",
// NUL, "." or ".."), each with the path of the folder joined to it, folders
// first, and a parent that is an absolute path of the folder's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "workspace/remote_files.h"

using namespace brinvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string out(reinterpret_cast<const char*>(data), size);
  auto l = workspace::parse_remote_listing(out);
  if (!l.ok()) {
    if (l.error().text().shown(words_for_test()).empty()) std::abort();
    return 0;
  }
  if (l->cwd.empty()) std::abort();
  bool files = false;
  for (const auto& e : l->entries) {
    const auto& n = e.name;
    if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos || n.find('\0') != std::string::npos)
      std::abort();
    if (!e.path.ends_with("/" + n) || e.path.find('\0') != std::string::npos) std::abort();
    if (e.is_dir && files) std::abort();
    files = files || !e.is_dir;
  }
  if (l->cwd == "/" ? l->parent.has_value() : (!l->parent || l->parent->empty() || l->parent->front() != '/'))
    std::abort();
  (void)workspace::to_json(*l).dump(-1, ' ', false, Json::error_handler_t::replace);
  return 0;
}
