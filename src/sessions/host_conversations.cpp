#include "sessions/host_conversations.h"

#include "base/text.h"
#include "providers/claude_code/provider.h"
#include "sessions/archive.h"

namespace brinvel::sessions {

namespace {

namespace stdfs = std::filesystem;

// The host's name of a file or folder of the copy.
std::string host_name_of(const stdfs::path& copy, const stdfs::path& local, const std::string& host_projects) {
  std::error_code ec;
  const auto rel = stdfs::relative(local, copy, ec);
  if (ec || rel.empty()) return local.string();
  std::string root = host_projects;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + "/" + text::lossy_utf8(rel.generic_string());
}

}  // namespace

Result<ScannedClaudeConversations> claude_conversations_of_copy(const stdfs::path& copy,
                                                                const std::string& host_projects) {
  ScannedClaudeConversations out;
  TRY_ASSIGN(out.sessions, providers::list_claude_transcripts_in(copy));
  for (auto& s : out.sessions) s.file_path = host_name_of(copy, stdfs::path(s.file_path), host_projects);
  std::error_code ec;
  for (stdfs::directory_iterator it(copy, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dir_ec;
    if (!it->is_directory(dir_ec)) continue;
    auto links = clear_chain_predecessors(it->path());
    if (!links.empty()) out.continued_from[host_name_of(copy, it->path(), host_projects)] = std::move(links);
  }
  return out;
}

}  // namespace brinvel::sessions
