/*
 * Lists the Claude Code conversations found in a local copy of a host's transcripts, and picks
 * those a list of known sessions lacks. The scan keeps the single transcripts, the conversations
 * folded across /clear, and the links between them; the selection uses those links to recognise a
 * conversation by any of its transcripts.
 */
#include "sessions/host_conversations.h"

#include <map>

#include "base/text.h"
#include "providers/claude_code/provider.h"
#include "providers/claude_code/clear_chains.h"

namespace brinvel::sessions {

namespace {

namespace stdfs = std::filesystem;

// The host's name of a file or folder of the copy.
std::string host_name_of(const stdfs::path& copy, const stdfs::path& local, const std::string& host_projects) {
  // With the error code, a failure does not throw; the local path is returned instead.
  std::error_code ec;
  const auto rel = stdfs::relative(local, copy, ec);
  if (ec || rel.empty()) return local.string();
  std::string root = host_projects;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // With copy /tmp/c, /tmp/c/p/a.jsonl and host folder /h/projects/ give /h/projects/p/a.jsonl.
  return root + "/" + text::lossy_utf8(rel.generic_string());
}

}  // namespace

Result<ScannedClaudeConversations> claude_conversations_of_copy(const stdfs::path& copy,
                                                                const std::string& host_projects) {
  ScannedClaudeConversations out;
  TRY_ASSIGN(out.sessions, providers::list_claude_transcripts_in(copy));
  // Copied first, because folding changes its list in place.
  out.conversations = out.sessions;
  std::map<std::string, providers::CliSession> chain_rows;
  providers::fold_claude_clear_chains(out.conversations, &chain_rows);
  for (const auto& [member, row] : chain_rows) out.member_of.emplace(member, row.id);
  out.continued_from = providers::claude::clear_chain_links(copy);
  // Rewritten last; until here the paths point into the copy.
  for (auto* rows : {&out.sessions, &out.conversations})
    for (auto& s : *rows) s.file_path = host_name_of(copy, stdfs::path(s.file_path), host_projects);
  return out;
}

std::vector<providers::CliSession> conversations_to_add(const ScannedClaudeConversations& scanned,
                                                        const std::set<std::string>& known) {
  // member_of turned round: a to c and b to c become c with a and b, so knowing a alone holds back
  // c.
  std::multimap<std::string, std::string> members;
  for (const auto& [member, kept] : scanned.member_of) members.emplace(kept, member);
  std::vector<providers::CliSession> out;
  for (const auto& c : scanned.conversations) {
    // Left out when the list holds any transcript of it: one folded into
    // it, or one its chain goes on from that the copy does not hold.
    bool held = known.count(c.id) > 0;
    for (auto [it, end] = members.equal_range(c.id); !held && it != end; ++it) held = known.count(it->second) > 0;
    for (const auto& id : providers::claude::chain_through(scanned.continued_from, c.id))
      held = held || known.count(id) > 0;
    if (!held) out.push_back(c);
  }
  return out;
}

}  // namespace brinvel::sessions
