#include "sessions/host_conversations.h"

#include <map>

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

std::vector<providers::CliSession> conversations_to_add(const ScannedClaudeConversations& scanned,
                                                        const std::set<std::string>& known) {
  // Each session by its folder and id; a folder's links name ids of that folder.
  std::map<std::pair<std::string, std::string>, const providers::CliSession*> at;
  for (const auto& s : scanned.sessions) at.emplace(std::pair{stdfs::path(s.file_path).parent_path().string(), s.id}, &s);
  std::set<std::pair<std::string, std::string>> continued;
  for (const auto& [folder, links] : scanned.continued_from)
    for (const auto& [later, earlier] : links)
      if (at.count({folder, later})) continued.insert({folder, earlier});
  std::vector<providers::CliSession> out;
  for (const auto& s : scanned.sessions) {
    const std::string folder = stdfs::path(s.file_path).parent_path().string();
    if (continued.count({folder, s.id})) continue;
    const auto links = scanned.continued_from.find(folder);
    const providers::CliSession* first = &s;
    bool held = known.count(s.id) > 0;
    for (int hop = 0; !held && links != scanned.continued_from.end() && hop < kChainHopLimit; ++hop) {
      const auto earlier = links->second.find(first->id);
      if (earlier == links->second.end()) break;
      const auto found = at.find({folder, earlier->second});
      if (known.count(earlier->second)) held = true;
      if (found == at.end()) break;
      first = found->second;
    }
    if (held) continue;
    providers::CliSession added = s;
    if (first->title) added.title = first->title;
    added.created_at = first->created_at;
    out.push_back(std::move(added));
  }
  return out;
}

}  // namespace brinvel::sessions
